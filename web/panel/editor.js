// The script editor of the Tessivo web panel: line numbers beside the script's text area, and
// the marks of a compile's diagnostics (docs/api.md, script.compile): a mark on each line with
// an error or a warning, its reason on hover or on a tap, and the list of diagnostics, where a
// click goes to the line. app.js calls scriptEditor.showDiagnostics() with a compile's answer.
'use strict';

const scriptEditor = (() => {
  const MAX_ROWS = 5000;  // the compiler reads 2000 lines; a longer paste still gets numbers
  let area = null;
  let gutter = null;
  let list = null;
  let bubble = null;
  let marks = [];   // the diagnostics shown, as the API answers them
  let rows = 0;

  function make(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The text area counts lines by LF; CR LF and CR end lines too, as in the compiler.
  function lineCount() {
    return area.value.split(/\r\n|\r|\n/).length;
  }

  function lineStart(line) {
    const text = area.value;
    let at = 0;
    for (let l = 1; l < line && at <= text.length; l++) {
      const next = text.slice(at).search(/\r\n|\r|\n/);
      if (next < 0) return text.length;
      at += next + (text.startsWith('\r\n', at + next) ? 2 : 1);
    }
    return Math.min(at, text.length);
  }

  function lineHeight() {
    const h = parseFloat(getComputedStyle(area).lineHeight);
    return Number.isFinite(h) ? h : 18;
  }

  // Puts the cursor on [line] at [column] (1-based) and scrolls it into view.
  function goTo(line, column) {
    const pos = Math.min(lineStart(line) + Math.max(0, (column || 1) - 1), area.value.length);
    area.focus();
    area.setSelectionRange(pos, pos);
    const top = (line - 1) * lineHeight();
    if (top < area.scrollTop || top > area.scrollTop + area.clientHeight - lineHeight())
      area.scrollTop = Math.max(0, top - area.clientHeight / 3);
    syncScroll();
  }

  function describe(d) {
    return `${d.severity}: ${d.reason}`;
  }

  function reasonsOf(line) {
    return marks.filter((d) => d.line === line)
      .sort((a, b) => (a.severity === b.severity ? 0 : a.severity === 'error' ? -1 : 1))
      .map(describe).join('\n');
  }

  function hideBubble() {
    bubble.hidden = true;
    bubble.textContent = '';
  }

  // The reasons of [line] beside its mark: what a tap shows, where there is no hover.
  function showBubble(line, row) {
    bubble.textContent = reasonsOf(line);
    bubble.dataset.line = String(line);
    bubble.hidden = false;
    bubble.style.top = `${row.offsetTop + row.offsetHeight - gutter.scrollTop}px`;
  }

  function renderGutter() {
    const count = Math.min(lineCount(), MAX_ROWS);
    if (count !== rows) {
      gutter.textContent = '';
      for (let line = 1; line <= count; line++) {
        const row = make('div', 'line', String(line));
        row.dataset.line = String(line);
        gutter.append(row);
      }
      rows = count;
    }
    for (const row of gutter.children) {
      const line = Number(row.dataset.line);
      const here = marks.filter((d) => d.line === line);
      const kind = here.some((d) => d.severity === 'error') ? 'error'
        : here.length ? 'warning' : '';
      row.className = kind ? `line mark ${kind}` : 'line';
      if (kind) {
        row.title = reasonsOf(line);
      } else {
        row.removeAttribute('title');
      }
    }
    syncScroll();
  }

  function syncScroll() {
    gutter.scrollTop = area.scrollTop;
    if (!bubble.hidden) {
      const row = gutter.children[Number(bubble.dataset.line) - 1];
      if (row) bubble.style.top = `${row.offsetTop + row.offsetHeight - gutter.scrollTop}px`;
    }
  }

  function renderList() {
    list.textContent = '';
    for (const d of marks) {
      const item = make('li', d.severity);
      const button = make('button', '', `${d.line}:${d.column} ${describe(d)}`);
      button.type = 'button';
      button.title = d.text;
      button.addEventListener('click', () => goTo(d.line, d.column));
      item.append(button);
      list.append(item);
    }
    list.hidden = marks.length === 0;
  }

  // Shows [diagnostics] (script.compile's records) on the text as it is now.
  function showDiagnostics(diagnostics) {
    marks = Array.isArray(diagnostics) ? diagnostics.slice() : [];
    hideBubble();
    renderGutter();
    renderList();
  }

  function clear() {
    showDiagnostics([]);
  }

  function setUp() {
    area = document.querySelector('#script-text');
    if (!area) return;
    area.setAttribute('wrap', 'off');  // one row of the text area a line, as the gutter counts
    const box = make('div', 'script-editor');
    gutter = make('div', 'gutter');
    gutter.setAttribute('aria-hidden', 'true');
    bubble = make('div', 'mark-reason');
    bubble.hidden = true;
    bubble.setAttribute('role', 'status');
    area.replaceWith(box);
    box.append(gutter, area, bubble);
    list = make('ul', 'script-diagnostics');
    list.id = 'script-diagnostics';
    list.setAttribute('aria-label', 'Compile diagnostics');
    list.hidden = true;
    box.after(list);

    gutter.addEventListener('click', (event) => {
      const row = event.target.closest('.line.mark');
      if (!row) return;
      const line = Number(row.dataset.line);
      if (!bubble.hidden && bubble.dataset.line === String(line)) {
        hideBubble();
      } else {
        showBubble(line, row);
      }
    });
    bubble.addEventListener('click', () => {
      const line = Number(bubble.dataset.line);
      hideBubble();
      const first = marks.find((d) => d.line === line);
      goTo(line, first ? first.column : 1);
    });
    area.addEventListener('scroll', syncScroll);
    // The marks were for the text that was compiled: an edit would move them off their lines.
    area.addEventListener('input', () => {
      if (marks.length) clear();
      else renderGutter();
    });
    renderGutter();
  }

  document.addEventListener('DOMContentLoaded', setUp);
  return { showDiagnostics, clear, goTo, refresh: () => area && renderGutter() };
})();
