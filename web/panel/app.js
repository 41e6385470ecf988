// The Tessivo web panel: one WebSocket to /rpc of the server that served this page, speaking
// JSON-RPC 2.0 (see docs/api.md). Plain JavaScript, no libraries.
'use strict';

const $ = (selector, root = document) => root.querySelector(selector);

const PLOT_SAMPLES = 120;
const LOG_ENTRIES = 300;
const READINGS_ASKED_MS = 200;
// The control's refusals that have codes of their own (docs/api.md).
const PORT_NOT_OPEN = -32011;
const SCRIPT_RUNNING = -32012;

const panel = {
  ws: null,
  nextId: 1,
  pending: new Map(),
  channels: [],
  info: null,
  plots: new Map(),     // channel -> readings, oldest first
  moves: new Map(),     // channel -> {busy, next}: one move in flight per channel, latest wins
  targets: new Map(),   // channel -> the last target the control sent, whoever asked for it
  loggedIn: false,
  lineEnd: '\r\n',    // how the script being edited ends its lines
};

// --- the connection ----------------------------------------------------------------------

function setState(state, text) {
  document.body.dataset.state = state;
  const badge = $('#conn-state');
  badge.textContent = text;
  badge.className = 'badge ' + (state === 'ready' ? 'on' : state === 'connecting' ? 'busy' : 'off');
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

function connect(password) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(`${scheme}//${location.host}/rpc`);
  panel.ws = ws;
  setState('connecting', 'Connecting');
  ws.onopen = async () => {
    try {
      await call('login', { password });
    } catch (error) {
      $('#login-error').textContent = error.message === 'login failed'
        ? 'Login failed: wrong password, or too many failed logins from here for now.'
        : error.message;
      return;
    }
    panel.loggedIn = true;
    $('#password').value = '';
    $('#login-error').textContent = '';
    setState('ready', 'Connected');
    logEvent('Logged in');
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
    if (!was && !$('#login-error').textContent && event.reason)
      $('#login-error').textContent = event.reason;
  };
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
  showSerial(info.port_open === false ? 'not open' : info.serial);
  showScript(info.script_running ? 'running' : 'idle');
  const { channels } = await call('channels.list', waiting());
  panel.channels = channels;
  buildChannels(channels);
  buildDevices(info.devices);
  await refreshScripts();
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

function buildChannels(channels) {
  const box = $('#channels');
  box.textContent = '';
  panel.plots.clear();
  for (const c of channels) {
    const card = element('div', 'channel');
    card.id = `ch-${c.channel}`;
    card.dataset.kind = c.kind;
    const title = element('div', 'title');
    title.append(element('b', '', `${c.channel}${c.name ? ' · ' + c.name : ''}`),
      element('span', 'meta', `${c.kind} · dev ${c.device} · port ${c.port}`));
    card.append(title);
    if (c.kind === 'servo') buildServo(card, c);
    else if (c.kind === 'switch') buildSwitch(card, c);
    else if (c.kind === 'sensor') buildSensor(card, c);
    card.append(element('p', 'error'));
    box.append(card);
  }
}

function showChannelError(channel, text) {
  const e = $(`#ch-${channel} .error`);
  if (e) e.textContent = text || '';
}

// The slider and the number of a servo show [us].
function showTarget(channel, us) {
  const slider = $(`#ch-${channel} input.slider`);
  const number = $(`#ch-${channel} input.us`);
  if (!slider || !number) return;
  slider.value = Math.round(us);
  number.value = slider.value;
}

// A target the control sent, whoever asked for it (a script, a TCP client, another panel):
// the servo's controls follow it, unless this panel's own move for it is under way.
function onTarget(channel, us) {
  panel.targets.set(channel, us);
  const entry = panel.moves.get(channel);
  if (entry && (entry.busy || entry.next !== null)) return;
  showTarget(channel, us);
}

function buildServo(card, c) {
  const [low, high] = c.range;
  const controls = element('div', 'controls');
  const slider = element('input', 'slider');
  slider.type = 'range';
  slider.min = low;
  slider.max = high;
  slider.step = 1;
  slider.value = Math.round((low + high) / 2);
  slider.setAttribute('aria-label', `Channel ${c.channel} target in microseconds`);
  const number = element('input', 'us');
  number.type = 'number';
  number.min = low;
  number.max = high;
  number.step = 1;
  number.value = slider.value;
  number.setAttribute('aria-label', `Channel ${c.channel} target in microseconds`);
  controls.append(slider, number, element('span', 'meta', 'µs'));
  const pos = element('div', 'pos', 'position: not watched');
  card.append(controls, pos);
  slider.addEventListener('input', () => {
    slider.dataset.touched = 'yes';
    number.value = slider.value;
    requestMove(c.channel, Number(slider.value));
  });
  number.addEventListener('change', () => {
    slider.dataset.touched = 'yes';
    const us = Math.min(high, Math.max(low, Math.round(Number(number.value) || low)));
    number.value = us;
    slider.value = us;
    requestMove(c.channel, us);
  });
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
    if (result.us !== null) panel.targets.set(channel, result.us);
  } catch (error) {
    showChannelError(channel, refusalText(error));
  }
  entry.busy = false;
  if (entry.next !== null) {
    sendMove(channel, entry);
  } else if (panel.targets.has(channel)) {
    // The controls show what the control sent (the clamped target, or the last one when this
    // move was refused).
    showTarget(channel, panel.targets.get(channel));
  }
}

function buildSwitch(card, c) {
  const label = element('label', 'controls');
  const toggle = element('input', 'toggle');
  toggle.type = 'checkbox';
  toggle.setAttribute('aria-label', `Switch ${c.channel}`);
  const text = element('span', '', 'Off');
  label.append(toggle, text);
  card.append(label);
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

function buildSensor(card, c) {
  const value = element('div', 'value', '–');
  value.id = `value-${c.channel}`;
  const canvas = element('canvas', 'plot');
  card.append(value, canvas);
  panel.plots.set(c.channel, []);
}

function drawPlot(channel) {
  const canvas = $(`#ch-${channel} canvas.plot`);
  const samples = panel.plots.get(channel);
  if (!canvas || !samples) return;
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, width, height);
  g.strokeStyle = '#d5dbe1';
  g.lineWidth = 1;
  g.beginPath();
  g.moveTo(0, height / 2);
  g.lineTo(width, height / 2);
  g.stroke();
  if (samples.length < 2) return;
  // Analog inputs read 0..1023; the scale grows for anything larger.
  const top = Math.max(1023, ...samples);
  g.strokeStyle = '#2f855a';
  g.lineWidth = 2 * ratio;
  g.beginPath();
  samples.forEach((v, i) => {
    const x = (i / (PLOT_SAMPLES - 1)) * width;
    const y = height - 2 - (v / top) * (height - 4);
    if (i === 0) g.moveTo(x, y);
    else g.lineTo(x, y);
  });
  g.stroke();
}

function showReadings(values) {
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
      // Until the user moves it, the slider shows where the servo is.
      const slider = $(`#ch-${channel} input.slider`);
      if (slider && !slider.dataset.touched && value) {
        slider.value = Math.round(value);
        $(`#ch-${channel} input.us`).value = slider.value;
      }
    } else if (c.kind === 'sensor') {
      const shown = $(`#value-${channel}`);
      if (shown) shown.textContent = value === null ? 'no answer' : String(value);
      if (value !== null) {
        const samples = panel.plots.get(channel);
        samples.push(value);
        if (samples.length > PLOT_SAMPLES) samples.shift();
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
    const button = (text, action) => {
      const b = element('button', '', text);
      b.type = 'button';
      b.addEventListener('click', async () => {
        try {
          out.textContent = await action();
        } catch (error) {
          out.textContent = refusalText(error);
        }
      });
      return b;
    };
    row.append(element('b', '', `Device ${device}`),
      button('Home', async () => {
        await call('device.home', { device });
        return 'sent home';
      }),
      button('Errors', async () => {
        const r = await call('device.errors', { device });
        if (r.bits === null) return 'errors: no answer';
        return r.names.length ? `errors: ${r.names.join(', ')}` : 'errors: none';
      }),
      button('Moving?', async () => {
        const r = await call('device.moving', { device });
        return r.moving === null ? 'moving: no answer' : r.moving ? 'moving' : 'at rest';
      }),
      out);
    row.id = `device-${device}`;
    box.append(row);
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

function scriptAction(button, action) {
  $(button).addEventListener('click', async () => {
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

// Who caused what the control tells: "client 10.0.0.7", "script walk.ext", ...
function causedBy(p) {
  if (!p.origin || p.origin === 'host') return '';
  return p.sender ? ` (${p.origin} ${p.sender})` : ` (${p.origin})`;
}

function showScript(state, name) {
  const badge = $('#script-state');
  badge.textContent = state === 'running' ? `Script: ${name || 'running'}` : 'Script: idle';
  badge.className = 'badge' + (state === 'running' ? ' busy' : '');
}

function showSerial(text) {
  const badge = $('#serial-state');
  badge.textContent = 'Serial: ' + text;
  badge.className = 'badge ' + (/^Connected/.test(text) ? 'on' : 'off');
}

// --- notifications and the event log -----------------------------------------------------

function logEvent(text) {
  const list = $('#log');
  const item = element('li');
  const time = element('time', '', new Date().toLocaleTimeString());
  item.append(time, document.createTextNode(text));
  list.prepend(item);
  while (list.children.length > LOG_ENTRIES) list.lastElementChild.remove();
}

function onNotification(method, p) {
  switch (method) {
    case 'readings':
      showReadings(p.values);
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
      logEvent(`Script ${p.name} started${causedBy(p)}`);
      break;
    case 'script.line':
      $('#script-line').textContent = `${p.line}. ${p.text}`;
      break;
    case 'script.ended':
      showScript('idle');
      logEvent(p.stopped ? 'Script stopped' : 'Script ended');
      break;
    case 'event.TargetSet':
      onTarget(p.channel, p.us);
      break;
    case 'event.SwitchSet':
      showSwitch(p.channel, p.on);
      break;
    case 'event.DeviceErrors':
      showDeviceErrors(p.device, p.bits, p.names);
      if (p.bits) logEvent(`Device ${p.device} errors: ${p.names.join(', ')}${causedBy(p)}`);
      break;
    case 'event.PortOpened':
      logEvent(`Serial port ${p.device} opened`);  // event.Com_Connected shows the state
      break;
    case 'event.PortClosed':
      showSerial('closed');
      logEvent('Serial port closed');
      break;
    case 'event.PortLost':
      showSerial('lost');
      logEvent(`Serial port lost (${p.state})`);
      break;
    case 'event.ClientLoggedIn':
      logEvent(`TCP client ${p.address} logged in (${p.clients} now)`);
      break;
    case 'event.ClientLoggedOut':
      logEvent(`TCP client ${p.address} left (${p.clients} now)`);
      break;
    default:
      logEvent(`${method} ${JSON.stringify(p)}`);
  }
}

// --- wiring ------------------------------------------------------------------------------

document.addEventListener('DOMContentLoaded', () => {
  setState('login', 'Not connected');
  $('#login-form').addEventListener('submit', (event) => {
    event.preventDefault();
    $('#login-error').textContent = '';
    if (panel.ws) panel.ws.close();
    connect($('#password').value);
  });
  $('#btn-logout').addEventListener('click', () => {
    if (panel.ws) panel.ws.close(1000, 'logged out');
  });
  $('#watch-all').addEventListener('change', () => {
    watchReadings().catch((error) => logEvent(error.message));
  });
  $('#btn-home-channels').addEventListener('click', async () => {
    try {
      const r = await call('channels.home');
      logEvent(r.channels.length ? `Homed channels ${r.channels.join(', ')}` : 'No channel has a home');
    } catch (error) {
      logEvent(error.message);
    }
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
    for (const channel of panel.plots.keys()) drawPlot(channel);
  });
});
