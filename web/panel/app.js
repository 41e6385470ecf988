// The Tessivo web panel: one WebSocket to /rpc of the server that served this page, speaking
// JSON-RPC 2.0 (see docs/api.md). Plain JavaScript; the plots are drawn by dygraphs (Debian's
// libjs-dygraphs, served by the host from /usr/share/javascript) when the system has it.
'use strict';

const $ = (selector, root = document) => root.querySelector(selector);

const LOG_ENTRIES = 300;
const READINGS_ASKED_MS = 200;
const PLOT_WINDOWS_S = [30, 120, 600];
const PLOT_KEEP_MS = 600 * 1000;
// A touch that starts this far (CSS px) from a slider's thumb is a tap on its track: it
// moves nothing.
const THUMB_REACH_PX = 28;
// The browser tab's session: a token of the host (never the password), until its expiry or
// the log-out. Session storage is this tab's own and goes with it.
const SESSION_KEY = 'tessivo.session';
// The control's refusals that have codes of their own (docs/api.md).
const PORT_NOT_OPEN = -32011;
const SCRIPT_RUNNING = -32012;

const panel = {
  ws: null,
  nextId: 1,
  pending: new Map(),
  channels: [],
  info: null,
  plots: new Map(),     // sensor channel -> {samples: [[Date, value]], graph, window_s}
  moves: new Map(),     // channel -> {busy, next}: one move in flight per channel, latest wins
  targets: new Map(),   // channel -> the last target the control sent (0: pulses off)
  positions: new Map(), // channel -> the last position read (0: no pulses)
  lastOn: new Map(),    // channel -> the last target or position with pulses on
  poses: [],
  sequences: [],
  loggedIn: false,
  loggingOut: false,
  lineEnd: '\r\n',    // how the script being edited ends its lines
};

// --- the session token ---------------------------------------------------------------------

function storedSession() {
  try {
    const s = JSON.parse(sessionStorage.getItem(SESSION_KEY) || 'null');
    if (s && typeof s.token === 'string' && s.expires > Date.now()) return s;
  } catch {
    // unreadable: as if none
  }
  sessionStorage.removeItem(SESSION_KEY);
  return null;
}

function keepSession(token, expiresInS) {
  sessionStorage.setItem(SESSION_KEY,
    JSON.stringify({ token, expires: Date.now() + expiresInS * 1000 }));
}

function forgetSession() {
  sessionStorage.removeItem(SESSION_KEY);
}

// --- the connection ----------------------------------------------------------------------

function setState(state, text) {
  document.body.dataset.state = state;
  const badge = $('#conn-state');
  badge.textContent = text;
  badge.className = 'badge ' + (state === 'ready' ? 'on' :
    state === 'connecting' || state === 'resuming' ? 'busy' : 'off');
}

function call(method, params) {
  return new Promise((resolve, reject) => {
    const ws = panel.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN) {
      reject(new Error('not connected'));
      return;
    }
    const id = panel.nextId++;
    panel.pending.set(id, { resolve, reject });
    const message = { jsonrpc: '2.0', id, method };
    if (params !== undefined) message.params = params;
    ws.send(JSON.stringify(message));
  });
}

// Logs in with [credentials]: {password} (a session token is asked for) or {token}.
function connect(credentials) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(`${scheme}//${location.host}/rpc`);
  const byToken = 'token' in credentials;
  panel.ws = ws;
  setState(byToken ? 'resuming' : 'connecting', byToken ? 'Logging in again' : 'Connecting');
  ws.onopen = async () => {
    let result;
    try {
      result = await call('login', byToken ? { token: credentials.token }
        : { password: credentials.password, session: true });
    } catch (error) {
      if (byToken) {
        forgetSession();
        $('#login-error').textContent = 'The session has ended: log in again.';
      } else {
        $('#login-error').textContent = error.message === 'login failed'
          ? 'Login failed: wrong password, or too many failed logins from here for now.'
          : error.message;
      }
      return;
    }
    if (result.token) keepSession(result.token, result.expires_in_s);
    panel.loggedIn = true;
    $('#password').value = '';
    $('#login-error').textContent = '';
    setState('ready', 'Connected');
    logEvent(byToken ? 'Logged in again (this tab\'s session)' : 'Logged in');
    try {
      await loadAll();
    } catch (error) {
      logEvent('Loading failed: ' + error.message);
    }
  };
  ws.onmessage = (event) => {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    if ('id' in message && message.id !== null && panel.pending.has(message.id)) {
      const { resolve, reject } = panel.pending.get(message.id);
      panel.pending.delete(message.id);
      if (message.error) {
        const error = new Error(message.error.message);
        error.code = message.error.code;
        reject(error);
      } else {
        resolve(message.result);
      }
    } else if (message.method) {
      onNotification(message.method, message.params || {});
    } else if (message.error) {
      logEvent('Error: ' + message.error.message);
    }
  };
  ws.onclose = (event) => {
    for (const { reject } of panel.pending.values()) reject(new Error('connection closed'));
    panel.pending.clear();
    const was = panel.loggedIn;
    panel.loggedIn = false;
    if (panel.ws === ws) panel.ws = null;
    if (was) logEvent(`Connection closed (${event.code}${event.reason ? ': ' + event.reason : ''})`);
    setState('login', 'Not connected');
    if (panel.loggingOut) {
      panel.loggingOut = false;
      $('#login-error').textContent = 'Logged out.';
      return;
    }
    if (!was && !$('#login-error').textContent && event.reason)
      $('#login-error').textContent = event.reason;
    // The host went away while this tab was logged in: one try with the session, which
    // fails (and shows the form) when the host has restarted since.
    const session = was && storedSession();
    if (session) setTimeout(() => { if (!panel.ws) connect({ token: session.token }); }, 1000);
  };
}

async function logOut() {
  panel.loggingOut = true;
  forgetSession();
  try {
    await call('logout');
  } catch {
    // closed already: the session is gone from this tab either way
  }
  if (panel.ws) panel.ws.close(1000, 'logged out');
}

// What the panel asks for itself waits for a running script's end; what the user asks for is
// refused at once while one runs, and the refusal is shown where it was asked.
function waiting(params) {
  return { ...(params || {}), wait: true };
}

function refusalText(error) {
  if (error.code === SCRIPT_RUNNING) return 'Refused: a script is running (stop it or wait for its end)';
  if (error.code === PORT_NOT_OPEN) return 'Refused: the serial port is not open';
  return error.message;
}

// --- loading -----------------------------------------------------------------------------

async function loadAll() {
  const info = await call('host.info', waiting());
  panel.info = info;
  $('#host-name').textContent = `${info.host} · ${info.product} ${info.version} · ${info.timing} timing`;
  showSerial((info.port_open === false ? 'not open' : info.serial) +
    (info.serial_device ? ` (${info.serial_device})` : ''));
  showScript(info.script_running ? 'running' : 'idle');
  const { channels } = await call('channels.list', waiting());
  panel.channels = channels;
  buildChannels(channels);
  buildDevices(info.devices);
  await refreshScripts();
  await refreshPoses().catch((error) => showSequenceState(refusalText(error)));
  await watchReadings();
}

// Live readings cost the control's time (200 ms a read in compatible timing): the panel
// watches the channels reported to clients (Channel_Limit) and every named one, or all of them
// when asked to.
async function watchReadings() {
  const all = $('#watch-all').checked;
  const limit = panel.info ? panel.info.channel_limit : 24;
  const watched = panel.channels
    .filter((c) => (c.kind === 'servo' || c.kind === 'sensor') &&
      (all || c.channel < limit || c.name))
    .map((c) => c.channel);
  for (const c of panel.channels) {
    const card = $(`#ch-${c.channel}`);
    if (card) card.dataset.watched = watched.includes(c.channel) ? 'yes' : 'no';
  }
  if (!watched.length) {
    await call('readings.unsubscribe', waiting());
    $('#readings-rate').textContent = 'no live readings';
    return;
  }
  const grant = await call('readings.subscribe',
    waiting({ channels: watched, interval_ms: READINGS_ASKED_MS }));
  $('#readings-rate').textContent =
    `live readings of ${grant.channels.length} channels every ${grant.interval_ms} ms`;
}

async function refreshScripts(select) {
  const list = await call('scripts.list', waiting());
  const box = $('#script-files');
  box.textContent = '';
  for (const name of list.files) {
    const option = document.createElement('option');
    option.value = name;
    option.textContent = name;
    box.append(option);
  }
  if (select) box.value = select;
}

// --- channels ----------------------------------------------------------------------------

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function button(text, className, action) {
  const b = element('button', className, text);
  b.type = 'button';
  b.addEventListener('click', action);
  return b;
}

// Phones start with the channels closed: their titles say where each one is.
function startsOpen() {
  return !window.matchMedia('(max-width: 40rem)').matches;
}

function buildChannels(channels) {
  const box = $('#channels');
  box.textContent = '';
  panel.plots.clear();
  panel.targets.clear();
  panel.positions.clear();
  panel.lastOn.clear();
  const open = startsOpen();
  for (const c of channels) {
    const card = element('details', 'channel');
    card.open = open;
    card.id = `ch-${c.channel}`;
    card.dataset.kind = c.kind;
    const summary = element('summary');
    const title = element('span', 'title');
    title.append(element('b', '', `${c.channel}${c.name ? ' · ' + c.name : ''}`),
      element('span', 'state', c.kind === 'servo' ? 'unknown' : ''),
      element('span', 'meta', `${c.kind} · Channel${c.channel + 1} · dev ${c.device} · port ${c.port}`));
    summary.append(title);
    const body = element('div', 'body');
    card.append(summary, body);
    if (c.kind === 'servo') buildServo(body, c);
    else if (c.kind === 'switch') buildSwitch(body, c);
    else if (c.kind === 'sensor') buildSensor(body, c);
    body.append(element('p', 'error'));
    box.append(card);
    if (c.kind === 'servo') showServo(c.channel);
  }
}

function showChannelError(channel, text) {
  const e = $(`#ch-${channel} .error`);
  if (e) e.textContent = text || '';
}

// A number field sends what was typed on Enter or when it is left, never on every key or
// arrow: [commit] gets the whole number, bounded by [low]..[high]; an empty or unreadable
// field goes back to what it showed.
function numberField(className, label, low, high, commit) {
  const field = element('input', className);
  field.type = 'text';
  field.inputMode = 'numeric';
  field.autocomplete = 'off';
  field.setAttribute('aria-label', label);
  field.dataset.shown = '';
  const take = () => {
    const text = field.value.trim();
    if (text === field.dataset.shown) return;
    const value = Number(text);
    if (text === '' || !Number.isFinite(value)) {
      field.value = field.dataset.shown;
      return;
    }
    const bounded = Math.min(high, Math.max(low, Math.round(value)));
    field.value = String(bounded);
    field.dataset.shown = field.value;
    commit(bounded, bounded !== value);
  };
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      take();
    } else if (event.key === 'Escape') {
      field.value = field.dataset.shown;
    }
  });
  field.addEventListener('blur', take);
  return field;
}

// What a number field shows, unless the user is typing in it.
function showField(field, text) {
  const typing = document.activeElement === field && field.value !== field.dataset.shown;
  field.dataset.shown = text;
  if (!typing) field.value = text;
}

// Where a servo is known to be: the last target the control sent, else the last position
// read; 0 is pulses off. undefined: nobody knows yet.
function knownUs(channel) {
  if (panel.targets.has(channel)) return panel.targets.get(channel);
  return panel.positions.get(channel);
}

// The last place the servo was sent to or read at with its pulses on.
function lastOnUs(channel) {
  return panel.lastOn.get(channel);
}

function noteTarget(channel, us) {
  panel.targets.set(channel, us);
  if (us) panel.lastOn.set(channel, us);
}

// A servo's controls show what is known of it and nothing else: "unknown" until a target or
// a reading says, "off (no pulses)" for 0, which never becomes a slider value.
function showServo(channel) {
  const card = $(`#ch-${channel}`);
  if (!card || card.dataset.kind !== 'servo') return;
  const entry = panel.moves.get(channel);
  if (entry && (entry.busy || entry.next !== null)) return;  // this panel's own move is under way
  const us = knownUs(channel);
  const on = lastOnUs(channel);
  const slider = $('input.slider', card);
  const number = $('input.us', card);
  const toggle = $('input.enabled', card);
  const state = $('.state', card);
  card.dataset.known = on === undefined ? 'no' : 'yes';
  card.dataset.enabled = us === undefined ? 'unknown' : us === 0 ? 'no' : 'yes';
  slider.disabled = on === undefined;
  if (on !== undefined) slider.value = Math.round(on);
  showField(number, on === undefined ? '' : String(Math.round(on)));
  toggle.indeterminate = us === undefined;
  toggle.checked = us !== undefined && us !== 0;
  $('.toggle-text', card).textContent = us === undefined ? 'pulses: unknown'
    : us === 0 ? 'pulses off' : 'pulses on';
  state.textContent = us === undefined ? 'unknown' : us === 0 ? 'off (no pulses)'
    : `${Math.round(us)} µs`;
}

// A target the control sent, whoever asked for it (a script, a TCP client, another panel,
// a sequence): the servo's controls follow it, unless this panel's own move is under way.
function onTarget(channel, us) {
  noteTarget(channel, us);
  showServo(channel);
}

function buildServo(body, c) {
  const [low, high] = c.range;
  const controls = element('div', 'controls');
  const slider = element('input', 'slider');
  slider.type = 'range';
  slider.min = low;
  slider.max = high;
  slider.step = 1;
  slider.disabled = true;
  slider.setAttribute('aria-label', `Channel ${c.channel} target in microseconds`);
  const number = numberField('us', `Channel ${c.channel} target in microseconds`, low, high,
    (us, bounded) => {
      showChannelError(c.channel, bounded ? `kept within ${low}..${high} µs` : '');
      requestMove(c.channel, us);
    });
  number.placeholder = 'unknown';
  controls.append(slider, number, element('span', 'meta', `µs (${low}..${high})`));

  const switches = element('div', 'controls');
  const label = element('label', 'check');
  const toggle = element('input', 'enabled');
  toggle.type = 'checkbox';
  toggle.setAttribute('aria-label', `Channel ${c.channel} pulses on`);
  label.append(toggle, element('span', 'toggle-text', 'pulses: unknown'));
  const speed = numberField('small speed', `Channel ${c.channel} speed`, 0, 16383,
    (value) => setLimit(c.channel, 'speed', value, speed));
  const accel = numberField('small acceleration', `Channel ${c.channel} acceleration`, 0, 255,
    (value) => setLimit(c.channel, 'acceleration', value, accel));
  speed.placeholder = '–';
  accel.placeholder = '–';
  if (c.options && c.options.speed >= 0) showField(speed, String(c.options.speed));
  if (c.options && c.options.acceleration >= 0) showField(accel, String(c.options.acceleration));
  const speedLabel = element('label', 'meta', 'speed');
  const accelLabel = element('label', 'meta', 'accel');
  speedLabel.title = '0.25 µs per 10 ms; 0: no limit';
  accelLabel.title = '0..255; 0: no limit';
  switches.append(label);
  const limits = element('div', 'controls limits');
  limits.append(speedLabel, speed, accelLabel, accel);
  const pos = element('div', 'pos', 'position: not watched');
  body.append(controls, switches, limits, pos);

  // On a touch screen a tap on the track would send the servo there at once: only a drag
  // that starts on the thumb moves it.
  let gesture = null;
  slider.addEventListener('pointerdown', (event) => {
    gesture = null;
    if (event.pointerType !== 'touch') return;
    const rect = slider.getBoundingClientRect();
    const thumb = 16;
    const share = (Number(slider.value) - low) / Math.max(1, high - low);
    const x = rect.left + thumb / 2 + share * (rect.width - thumb);
    gesture = { start: slider.value, onThumb: Math.abs(event.clientX - x) <= THUMB_REACH_PX };
  });
  const trackTap = () => {
    if (!gesture || gesture.onThumb) return false;
    slider.value = gesture.start;
    return true;
  };
  slider.addEventListener('input', () => {
    if (lastOnUs(c.channel) === undefined) {
      showServo(c.channel);
      return;
    }
    if (trackTap()) return;
    showField(number, slider.value);
    requestMove(c.channel, Number(slider.value));
  });
  slider.addEventListener('change', () => {
    trackTap();
    gesture = null;
  });
  toggle.addEventListener('change', () => enable(c.channel, toggle.checked));
}

// Pulses on or off: off sends target 0 (how the Maestro stops a servo's pulses); on sends the
// value the controls show, and is refused here while none is known.
async function enable(channel, on) {
  const us = lastOnUs(channel);
  if (on && us === undefined) {
    showServo(channel);
    showChannelError(channel, 'set a target first: its position is unknown');
    return;
  }
  const params = on ? { channel, on, us: Math.round(us) } : { channel, on };
  try {
    const result = await call('channel.enable', params);
    showChannelError(channel, '');
    noteTarget(channel, result.on ? result.us : 0);
  } catch (error) {
    showChannelError(channel, refusalText(error));
  }
  showServo(channel);
}

async function setLimit(channel, what, value, field) {
  try {
    const result = await call(`channel.${what}`, { channel, [what]: value });
    showField(field, String(result[what]));
    showChannelError(channel, '');
  } catch (error) {
    field.value = field.dataset.shown;
    showChannelError(channel, refusalText(error));
  }
}

// The calls wait their turn at the control (200 ms each in compatible timing), so a dragged
// slider sends one move at a time and then the latest value.
function requestMove(channel, us) {
  const entry = panel.moves.get(channel) || { busy: false, next: null };
  panel.moves.set(channel, entry);
  entry.next = us;
  if (!entry.busy) sendMove(channel, entry);
}

async function sendMove(channel, entry) {
  const us = entry.next;
  entry.next = null;
  entry.busy = true;
  try {
    const result = await call('channel.move', { channel, us });
    showChannelError(channel, '');
    if (result.us !== null) noteTarget(channel, result.us);
  } catch (error) {
    showChannelError(channel, refusalText(error));
  }
  entry.busy = false;
  if (entry.next !== null) sendMove(channel, entry);
  // The controls show what the control sent (the clamped target, or the last one when this
  // move was refused).
  else showServo(channel);
}

function buildSwitch(body, c) {
  const label = element('label', 'check');
  const toggle = element('input', 'toggle');
  toggle.type = 'checkbox';
  toggle.setAttribute('aria-label', `Switch ${c.channel}`);
  const text = element('span', '', 'Off');
  label.append(toggle, text);
  body.append(label);
  toggle.addEventListener('change', async () => {
    toggle.disabled = true;
    try {
      const result = await call('switch.set', { channel: c.channel, on: toggle.checked });
      text.textContent = result.on ? 'On' : 'Off';
      showChannelError(c.channel, '');
    } catch (error) {
      toggle.checked = !toggle.checked;
      showChannelError(c.channel, refusalText(error));
    }
    toggle.disabled = false;
  });
}

function buildSensor(body, c) {
  const value = element('div', 'value', '–');
  value.id = `value-${c.channel}`;
  const row = element('div', 'controls');
  const span = element('select', 'window');
  span.setAttribute('aria-label', `Channel ${c.channel} plot time window`);
  for (const s of PLOT_WINDOWS_S) {
    const option = element('option', '', s < 60 ? `last ${s} s` : `last ${s / 60} min`);
    option.value = s;
    span.append(option);
  }
  row.append(value, span);
  const plot = element('div', 'plot');
  body.append(row, plot);
  const entry = { samples: [], graph: null, window_s: PLOT_WINDOWS_S[0] };
  panel.plots.set(c.channel, entry);
  span.addEventListener('change', () => {
    entry.window_s = Number(span.value);
    drawPlot(c.channel);
  });
  if (typeof Dygraph === 'undefined') {
    plot.className = 'plot-missing';
    plot.textContent = 'No plot: the host has no dygraphs library ' +
      '(on Debian: apt-get install libjs-dygraphs). The value above is live.';
  }
}

// The sensor's readings over the chosen time window, with time and value axes.
function drawPlot(channel) {
  const entry = panel.plots.get(channel);
  const plot = $(`#ch-${channel} .plot`);
  if (!entry || !plot || typeof Dygraph === 'undefined' || !entry.samples.length) return;
  const now = Date.now();
  const dateWindow = [now - entry.window_s * 1000, now];
  if (!entry.graph) {
    entry.graph = new Dygraph(plot, entry.samples, {
      labels: ['time', 'reading'],
      valueRange: [0, 1023],
      dateWindow,
      axes: { x: { pixelsPerLabel: 90, axisLabelWidth: 70 }, y: { axisLabelWidth: 40 } },
      ylabel: 'reading',
      colors: ['#2f855a'],
      strokeWidth: 1.5,
      legend: 'never',
      interactionModel: {},
      rightGap: 30,
    });
    return;
  }
  const top = Math.max(1023, ...entry.samples.map((s) => s[1]));
  entry.graph.updateOptions({ file: entry.samples, dateWindow, valueRange: [0, top] });
}

function showReadings(values, time) {
  const at = new Date(time || Date.now());
  for (const [key, value] of Object.entries(values)) {
    const channel = Number(key);
    const c = panel.channels[channel];
    if (!c) continue;
    if (c.kind === 'servo') {
      const pos = $(`#ch-${channel} .pos`);
      if (pos) {
        pos.textContent = value === null ? 'position: no answer'
          : value === 0 ? 'position: off (no pulses)' : `position: ${value.toFixed(2)} µs`;
      }
      if (value !== null) {
        panel.positions.set(channel, value);
        if (value && !panel.targets.has(channel)) panel.lastOn.set(channel, value);
        showServo(channel);
      }
    } else if (c.kind === 'sensor') {
      const shown = $(`#value-${channel}`);
      if (shown) shown.textContent = value === null ? 'no answer' : String(value);
      if (value !== null) {
        const entry = panel.plots.get(channel);
        entry.samples.push([at, value]);
        while (entry.samples.length && at - entry.samples[0][0] > PLOT_KEEP_MS) entry.samples.shift();
        drawPlot(channel);
      }
    }
  }
}

// --- controllers -------------------------------------------------------------------------

function buildDevices(devices) {
  const box = $('#devices');
  box.textContent = '';
  for (const device of devices) {
    const row = element('div', 'device');
    const out = element('span', 'out');
    const action = (text, act) => button(text, '', async () => {
      try {
        out.textContent = await act();
      } catch (error) {
        out.textContent = refusalText(error);
      }
    });
    row.append(element('b', '', `Device ${device}`),
      action('Home', async () => {
        await call('device.home', { device });
        return 'sent home';
      }),
      action('Errors', async () => {
        const r = await call('device.errors', { device });
        if (r.bits === null) return 'errors: no answer';
        return r.names.length ? `errors: ${r.names.join(', ')}` : 'errors: none';
      }),
      action('Moving?', async () => {
        const r = await call('device.moving', { device });
        return r.moving === null ? 'moving: no answer' : r.moving ? 'moving' : 'at rest';
      }),
      out);
    row.id = `device-${device}`;
    box.append(row);
  }
}

// --- poses and sequences -----------------------------------------------------------------

function showSequenceState(text) {
  $('#sequence-state').textContent = text;
}

async function refreshPoses() {
  panel.poses = await call('pose.list', waiting());
  panel.sequences = await call('sequence.list', waiting());
  buildPoses();
  buildSequences();
  for (const select of document.querySelectorAll('#frames select')) fillPoseChoice(select);
}

function poseSummary(pose) {
  return Object.entries(pose.targets).map(([channel, us]) => `${channel}: ${us}`).join(', ');
}

function buildPoses() {
  const box = $('#poses');
  box.textContent = '';
  if (!panel.poses.length) box.append(element('li', 'muted', 'No poses yet.'));
  for (const pose of panel.poses) {
    const item = element('li');
    item.dataset.pose = pose.name;
    item.append(element('b', '', pose.name),
      button('Go there', '', () => act(() => call('pose.apply', { name: pose.name }),
        `moved to ${pose.name}`)),
      button('Add to sequence', '', () => addFrame(pose.name, 1000)),
      button('Delete', '', () => act(async () => {
        await call('pose.delete', { name: pose.name });
        await refreshPoses();
      }, `deleted ${pose.name}`)),
      element('span', 'meta', poseSummary(pose)));
    box.append(item);
  }
}

function buildSequences() {
  const box = $('#sequences');
  box.textContent = '';
  for (const sequence of panel.sequences) {
    const item = element('li');
    item.dataset.sequence = sequence.name;
    const frames = sequence.frames.map((f) => `${f.pose} ${f.ms} ms`).join(' → ');
    item.append(element('b', '', sequence.name),
      button('Play', 'go', () => act(() => call('sequence.play', { name: sequence.name }))),
      button('Loop', '', () => act(() => call('sequence.play', { name: sequence.name, loop: true }))),
      button('Stop', 'stop', () => act(() => call('sequence.stop'))),
      button('Edit', '', () => editSequence(sequence)),
      button('Export as script', '', () => exportSequence(sequence.name)),
      button('Delete', '', () => act(async () => {
        await call('sequence.delete', { name: sequence.name });
        await refreshPoses();
      }, `deleted ${sequence.name}`)),
      element('span', 'meta', frames));
    box.append(item);
  }
}

// Runs a call of the poses card, and shows its refusal there.
async function act(action, done) {
  try {
    await action();
    if (done) showSequenceState(done);
  } catch (error) {
    showSequenceState(refusalText(error));
  }
}

function fillPoseChoice(select) {
  const chosen = select.value;
  select.textContent = '';
  for (const pose of panel.poses) {
    const option = element('option', '', pose.name);
    option.value = pose.name;
    select.append(option);
  }
  if (chosen) select.value = chosen;
}

function addFrame(pose, ms) {
  const item = element('li');
  const select = element('select', 'frame-pose');
  select.setAttribute('aria-label', 'Pose of the frame');
  fillPoseChoice(select);
  if (pose) select.value = pose;
  const duration = element('input', 'frame-ms');
  duration.type = 'number';
  duration.min = 0;
  duration.max = 32767;
  duration.value = ms;
  duration.setAttribute('aria-label', 'Duration of the frame in milliseconds');
  item.append(select, duration, element('span', 'meta', 'ms'),
    button('Remove', '', () => item.remove()));
  $('#frames').append(item);
}

function editSequence(sequence) {
  $('#sequence-name').value = sequence.name;
  $('#frames').textContent = '';
  for (const frame of sequence.frames) addFrame(frame.pose, frame.ms);
}

// Saves the sequence as a script of its name; a script of that name is written over only
// on a second click, once the user has been told it is there.
async function exportSequence(name) {
  const script = `${name.replace(/[^A-Za-z0-9_-]/g, '_')}.ext`;
  const replace = panel.replaceScript === script;
  panel.replaceScript = null;
  try {
    const r = await call('sequence.export', replace ? { name, script, replace } : { name, script });
    $('#sequence-export').textContent = r.text;
    showSequenceState(`exported ${name} as the script ${r.saved}: find it under Scripts`);
    await refreshScripts(r.saved);
  } catch (error) {
    const there = (await call('scripts.list', waiting()).catch(() => ({ files: [] })))
      .files.includes(script);
    if (there && !replace) {
      panel.replaceScript = script;
      showSequenceState(`${script} is there already: export again to write over it`);
    } else {
      showSequenceState(refusalText(error));
    }
  }
}

// --- scripts -----------------------------------------------------------------------------

function scriptName() {
  return $('#script-name').value.trim() || $('#script-files').value;
}

function showListing(text, compiled) {
  const pre = $('#listing');
  pre.textContent = '';
  for (const line of text.split('\r\n')) {
    if (!line) continue;
    const span = element('span', /^(\*Error\*|\*Invalid|Missing Label| Invalid)/.test(line) ? 'bad' : '',
      line + '\n');
    pre.append(span);
  }
  if (compiled !== undefined)
    pre.append(element('b', compiled ? '' : 'bad', compiled ? 'Compiled.' : 'Did not compile.'));
}

function scriptAction(selector, action) {
  $(selector).addEventListener('click', async () => {
    try {
      await action();
    } catch (error) {
      $('#script-line').textContent = refusalText(error);
    }
  });
}

function showSwitch(channel, on) {
  const toggle = $(`#ch-${channel} input.toggle`);
  if (!toggle || toggle.disabled) return;  // this panel's own change is under way
  toggle.checked = on;
  toggle.nextElementSibling.textContent = on ? 'On' : 'Off';
}

function showDeviceErrors(device, bits, names) {
  const out = $(`#device-${device} .out`);
  if (!out || bits === null) return;
  out.textContent = names.length ? `errors: ${names.join(', ')}` : 'errors: none';
}

function showScript(state, name) {
  const badge = $('#script-state');
  panel.scriptName = state === 'running' ? name || 'running' : null;
  badge.textContent = state === 'running' ? `Script: ${panel.scriptName}` : 'Script: idle';
  badge.className = 'badge' + (state === 'running' ? ' busy' : '');
}

// The running script's current statement, in the bar (seen from every tab) and at the editor.
function showScriptLine(line, text) {
  $('#script-line').textContent = `${line}. ${text}`;
  if (panel.scriptName) $('#script-state').textContent = `Script: ${panel.scriptName} · ${line}. ${text}`;
}

function showSerial(text) {
  const badge = $('#serial-state');
  badge.textContent = 'Serial: ' + text;
  badge.className = 'badge ' + (/^Connected/.test(text) ? 'on' : 'off');
}

// --- notifications and the event log -----------------------------------------------------

// Who caused what the control tells: "client 10.0.0.7", "script walk.ext", "front-end web
// 127.0.0.1:40312", ...
function causedBy(p) {
  if (!p.origin) return '';
  return p.sender ? `${p.origin} ${p.sender}` : p.origin;
}

function clock(date) {
  const pad = (n, w = 2) => String(n).padStart(w, '0');
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}.` +
    pad(date.getMilliseconds(), 3);
}

function logEvent(text, who) {
  const list = $('#log');
  const item = element('li');
  const now = new Date();
  const time = element('time', '', clock(now));
  time.dateTime = now.toISOString();
  item.append(time, document.createTextNode(text));
  if (who) item.append(element('span', 'who', ` (${who})`));
  list.prepend(item);
  while (list.children.length > LOG_ENTRIES) list.lastElementChild.remove();
}

function channelName(channel) {
  const c = panel.channels[channel];
  return c && c.name ? `${channel} (${c.name})` : String(channel);
}

function onNotification(method, p) {
  const who = causedBy(p);
  switch (method) {
    case 'readings':
      showReadings(p.values, p.time);
      break;
    case 'event.MsgArrived':
      logEvent(`MsgArrived ${p.text}`);
      break;
    case 'event.RecMsgProcessed':
      logEvent(`RecMsgProcessed ${p.valid} ${p.rest}`);
      break;
    case 'event.Disconnevent':
      logEvent(`Disconnevent ${p.text}`);
      break;
    case 'event.Com_Connected':
      showSerial(p.state);
      logEvent(`Com_Connected ${p.state}`);
      break;
    case 'script.started':
      showScript('running', p.name);
      logEvent(`Script ${p.name} started`, who);
      break;
    case 'script.line':
      showScriptLine(p.line, p.text);
      break;
    case 'script.ended':
      showScript('idle');
      logEvent(p.stopped ? 'Script stopped' : 'Script ended', who);
      break;
    case 'event.TargetSet':
      onTarget(p.channel, p.us);
      logEvent(p.us === 0 ? `Channel ${channelName(p.channel)} off (no pulses)`
        : `Channel ${channelName(p.channel)} → ${p.us} µs`, who);
      break;
    case 'event.SwitchSet':
      showSwitch(p.channel, p.on);
      logEvent(`Switch ${channelName(p.channel)} ${p.on ? 'on' : 'off'}`, who);
      break;
    case 'event.DeviceErrors':
      showDeviceErrors(p.device, p.bits, p.names);
      logEvent(p.bits === null ? `Device ${p.device} errors: no answer`
        : `Device ${p.device} errors: ${p.names.length ? p.names.join(', ') : 'none'}`, who);
      break;
    case 'event.PortOpened':
      logEvent(`Serial port ${p.device} opened`, who);  // event.Com_Connected shows the state
      break;
    case 'event.PortClosed':
      showSerial('closed');
      logEvent('Serial port closed', who);
      break;
    case 'event.PortLost':
      showSerial('lost');
      logEvent(`Serial port lost (${p.state})`, who);
      break;
    case 'event.ClientLoggedIn':
      logEvent(`TCP client ${p.address} logged in (${p.clients} now)`, who);
      break;
    case 'event.ClientLoggedOut':
      logEvent(`TCP client ${p.address} left (${p.clients} now)`, who);
      break;
    case 'sequence.started':
      showSequenceState(`playing ${p.name}`);
      logEvent(`Sequence ${p.name} started`, who);
      break;
    case 'sequence.frame':
      showSequenceState(`playing ${p.name}: frame ${p.index + 1}, pose ${p.pose}`);
      logEvent(`Sequence ${p.name} frame ${p.index + 1}: pose ${p.pose}`, who);
      break;
    case 'sequence.ended':
      showSequenceState(`${p.name} ${p.stopped ? 'stopped' : 'ended'}`);
      logEvent(`Sequence ${p.name} ${p.stopped ? 'stopped' : 'ended'}`, who);
      break;
    default: {
      const { origin, sender, ...rest } = p;
      logEvent(`${method} ${JSON.stringify(rest)}`, who);
    }
  }
}

// --- wiring ------------------------------------------------------------------------------

function showTab(tab) {
  document.body.dataset.tab = tab;
  for (const b of document.querySelectorAll('#tabs button'))
    b.setAttribute('aria-current', b.dataset.tab === tab ? 'true' : 'false');
}

document.addEventListener('DOMContentLoaded', () => {
  setState('login', 'Not connected');
  showTab('channels');
  const session = storedSession();
  if (session) connect({ token: session.token });
  $('#login-form').addEventListener('submit', (event) => {
    event.preventDefault();
    $('#login-error').textContent = '';
    if (panel.ws) panel.ws.close();
    connect({ password: $('#password').value });
  });
  $('#btn-logout').addEventListener('click', () => logOut());
  for (const b of document.querySelectorAll('#tabs button'))
    b.addEventListener('click', () => showTab(b.dataset.tab));
  $('#btn-stop-all').addEventListener('click', async () => {
    try {
      const r = await call('robot.stopAll');
      logEvent(`Stop all: ${r.scriptStopped ? 'the script stopped, ' : ''}pulses off on ` +
        `${r.channels.length} channels`);
    } catch (error) {
      logEvent('Stop all failed: ' + refusalText(error));
    }
  });
  $('#btn-expand').addEventListener('click', () => {
    for (const d of document.querySelectorAll('#channels details')) d.open = true;
  });
  $('#btn-collapse').addEventListener('click', () => {
    for (const d of document.querySelectorAll('#channels details')) d.open = false;
  });
  $('#watch-all').addEventListener('change', () => {
    watchReadings().catch((error) => logEvent(error.message));
  });
  $('#btn-home-channels').addEventListener('click', async () => {
    try {
      const r = await call('channels.home');
      logEvent(r.channels.length ? `Homed channels ${r.channels.join(', ')}` : 'No channel has a home');
    } catch (error) {
      logEvent(refusalText(error));
    }
  });
  $('#btn-pose-save').addEventListener('click', () => {
    const name = $('#pose-name').value.trim();
    if (!name) return showSequenceState('name the pose first');
    return act(async () => {
      await call('pose.save', { name });
      await refreshPoses();
    }, `saved the pose ${name}`);
  });
  $('#btn-frame-add').addEventListener('click', () => {
    if (!panel.poses.length) return showSequenceState('save a pose first');
    return addFrame(panel.poses[panel.poses.length - 1].name, 1000);
  });
  $('#btn-sequence-save').addEventListener('click', () => {
    const name = $('#sequence-name').value.trim();
    if (!name) return showSequenceState('name the sequence first');
    const frames = [...document.querySelectorAll('#frames li')].map((li) => ({
      pose: $('select', li).value,
      ms: Math.min(32767, Math.max(0, Math.round(Number($('input', li).value) || 0))),
    }));
    return act(async () => {
      await call('sequence.save', { name, frames });
      await refreshPoses();
    }, `saved the sequence ${name} (${frames.length} frames)`);
  });
  scriptAction('#btn-load', async () => {
    const name = $('#script-files').value;
    if (!name) return;
    const r = await call('script.get', { name });
    // A text area holds its lines with LF; the file's own line ends go back on save.
    panel.lineEnd = r.text.includes('\r\n') || !r.text.includes('\n') ? '\r\n' : '\n';
    $('#script-text').value = r.text;
    scriptEditor.clear();
    $('#script-name').value = name;
    $('#listing').textContent = '';
    $('#script-line').textContent = `loaded ${name}`;
  });
  scriptAction('#btn-save', async () => {
    const name = scriptName();
    const text = $('#script-text').value.replace(/\r?\n/g, panel.lineEnd);
    const r = await call('script.save', { name, text });
    $('#script-line').textContent = `saved ${r.name} (${r.bytes} characters)`;
    await refreshScripts(r.name);
  });
  scriptAction('#btn-compile', async () => {
    const r = await call('script.compile', { name: scriptName() });
    showListing(r.listing, r.compiled);
    scriptEditor.showDiagnostics(r.diagnostics);
    $('#script-line').textContent =
      `${r.name}: ${r.statements} statements from ${r.lines} lines`;
  });
  scriptAction('#btn-run', async () => {
    const name = scriptName();
    $('#script-line').textContent = `running ${name}`;
    const r = await call('script.run', { name });
    if (r.outcome === 'not compiled') {
      showListing(r.listing, false);
      scriptEditor.showDiagnostics(r.diagnostics);
    }
    $('#script-line').textContent = `${r.name}: ${r.outcome}`;
  });
  scriptAction('#btn-stop', async () => {
    const r = await call('script.stop');
    $('#script-line').textContent = r.stopping ? 'stopping' : 'no script was running';
  });
  window.addEventListener('resize', () => {
    for (const entry of panel.plots.values()) if (entry.graph) entry.graph.resize();
  });
});
