// The velarix-devserver console: the agents list, one agent's page (snapshot, live chart,
// tools, chat), kept current by the server's event stream (/console/events).
// Everything an agent sent is put into the page as text (textContent), never as markup.
'use strict';

const state = {
  agents: new Map(),      // conn -> summary (as /console/agents gives it)
  historySeconds: 600,
  tools: [],              // the catalogue: [{name, description, input_schema}]
  current: null,          // the open agent: {conn, detail, history: [[t, cpu, ram], ...]}
  runs: new Map(),        // conn -> Map(request_id -> tool event)
  chats: new Map(),       // conn -> [chat event]
  busy: false,            // a tool request from this page is running
};

const MAX_RUNS = 50;
const MAX_CHATS = 100;

// ---- small DOM helpers ------------------------------------------------------------------

function $(id) { return document.getElementById(id); }

// el('td', {className: 'x'}, 'text', node, ...): strings become text nodes.
function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k.startsWith('data-')) e.setAttribute(k, v);
    else e[k] = v;
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : String(c));
  }
  return e;
}

function clear(node) { node.replaceChildren(); return node; }

function isPlainObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

function pad(n) { return String(n).padStart(2, '0'); }

function clock(seconds) {
  if (typeof seconds !== 'number') return '–';
  const d = new Date(seconds * 1000);
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  if (d.toDateString() === new Date().toDateString()) return time;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${time}`;
}

function duration(ms) {
  if (typeof ms !== 'number') return '–';
  return ms < 1000 ? `${ms.toFixed(ms < 10 ? 1 : 0)} ms` : `${(ms / 1000).toFixed(2)} s`;
}

function uptime(seconds) {
  if (typeof seconds !== 'number') return null;
  const d = Math.floor(seconds / 86400), h = Math.floor(seconds % 86400 / 3600);
  const m = Math.floor(seconds % 3600 / 60);
  return d ? `${d} d ${h} h ${m} min` : h ? `${h} h ${m} min` : `${m} min ${Math.floor(seconds % 60)} s`;
}

// One cell's content for any JSON value.
function valueNode(v) {
  if (v === null || v === undefined) return el('span', {className: 'null'}, '–');
  if (typeof v === 'string') {
    return v.includes('\n') ? el('pre', {className: 'text'}, v) : document.createTextNode(v);
  }
  if (typeof v === 'number' || typeof v === 'boolean') return document.createTextNode(String(v));
  if (Array.isArray(v) && v.every(x => x === null || typeof x !== 'object')) {
    return document.createTextNode(v.map(x => String(x)).join(', '));
  }
  return el('code', {className: 'json'}, JSON.stringify(v));
}

function isTableOfObjects(v) { return Array.isArray(v) && v.length > 0 && v.every(isPlainObject); }

// A list of objects as a table: one column per member name, in order of first appearance.
function objectsTable(rows) {
  const columns = [];
  for (const r of rows) for (const k of Object.keys(r)) if (!columns.includes(k)) columns.push(k);
  return el('table', {className: 'grid-table compact result-table'},
    el('thead', {}, el('tr', {}, ...columns.map(c => el('th', {}, c)))),
    el('tbody', {}, ...rows.map(r => el('tr', {}, ...columns.map(c => el('td', {}, valueNode(r[c])))))));
}

// Members of an object as name / value rows; nested objects get their own small table.
function pairsTable(pairs) {
  return el('table', {className: 'pairs'},
    el('tbody', {}, ...pairs.map(([k, v]) => el('tr', {},
      el('th', {}, k),
      el('td', {}, isPlainObject(v) ? pairsTable(Object.entries(v))
                  : isTableOfObjects(v) ? objectsTable(v) : valueNode(v))))));
}

// ---- the agents list --------------------------------------------------------------------

function stateNode(s) {
  const text = s.state === 'closed' && s.close_code !== null ? `closed (${s.close_code})` : s.state;
  return el('span', {className: `state state-${s.state}`}, text);
}

function agentRow(s) {
  const row = el('tr', {'data-conn': s.conn, className: 'agent-row'},
    el('td', {}, el('a', {href: `#/agent/${s.conn}`}, String(s.conn))),
    el('td', {className: 'host'}, valueNode(s.hostname)),
    el('td', {className: 'os'}, valueNode(s.os_version)),
    el('td', {}, valueNode(s.address)),
    el('td', {}, clock(s.connected_at)),
    el('td', {className: 'last-heartbeat'}, clock(s.last_heartbeat)),
    el('td', {className: 'state-cell'}, stateNode(s)));
  row.addEventListener('click', ev => {
    if (ev.target.tagName !== 'A') location.hash = `#/agent/${s.conn}`;
  });
  return row;
}

function renderAgents() {
  const body = $('agents').tBodies[0];
  const list = [...state.agents.values()].sort((a, b) => b.conn - a.conn);
  clear(body).append(...list.map(agentRow));
  $('no-agents').hidden = list.length > 0;
}

function updateAgentRow(s) {
  const old = document.querySelector(`#agents tr[data-conn="${s.conn}"]`);
  if (old) old.replaceWith(agentRow(s));
  else renderAgents();
}

// ---- one agent's page -------------------------------------------------------------------

const SYSTEM_KEYS = ['hostname', 'os_version', 'agent_version', 'cpu_info', 'cpu_percent',
  'ram_total_gb', 'ram_used_gb', 'ram_percent', 'disk_total_gb', 'disk_used_gb',
  'uptime_seconds', 'ip_local', 'kelvo_id'];
const LIST_SECTIONS = [['disks', 'Disks'], ['gpus', 'Display adapters']];

function section(title, ...content) {
  return el('section', {className: 'snap-section'}, el('h3', {}, title), ...content);
}

function renderSnapshot() {
  const box = clear($('snapshot'));
  const cur = state.current;
  const snap = cur && cur.detail && cur.detail.snapshot;
  if (!isPlainObject(snap)) {
    box.append(el('p', {className: 'empty'}, 'Waiting for the agent\'s first snapshot.'));
    return;
  }
  const system = SYSTEM_KEYS.filter(k => k in snap).map(k => {
    if (k === 'uptime_seconds' && typeof snap[k] === 'number') return [k, `${snap[k]} (${uptime(snap[k])})`];
    return [k, snap[k]];
  });
  system.push(['ip_public', cur.detail.ip_public !== null ? cur.detail.ip_public : 'not reported yet']);
  box.append(section('System', pairsTable(system)));

  const shown = new Set([...SYSTEM_KEYS, 'ip_public', 'defender', 'logged_users',
                         ...LIST_SECTIONS.map(([k]) => k)]);
  const others = Object.entries(snap).filter(([k]) => !shown.has(k));
  const hardware = others.filter(([, v]) => !Array.isArray(v));
  box.append(section('Hardware', hardware.length ? pairsTable(hardware)
                                                 : el('p', {className: 'muted'}, 'No hardware profile reported.')));

  for (const [key, title] of LIST_SECTIONS) {
    const v = snap[key];
    box.append(section(title, isTableOfObjects(v) ? objectsTable(v)
                                                  : el('p', {className: 'muted'}, v === undefined ? 'Not reported.' : 'None.')));
  }
  for (const [key, v] of others.filter(([, v]) => Array.isArray(v))) {
    box.append(section(key, isTableOfObjects(v) ? objectsTable(v) : el('p', {}, valueNode(v))));
  }

  const defender = snap.defender;
  box.append(section('Protection', isPlainObject(defender) ? pairsTable(Object.entries(defender))
    : el('p', {className: 'muted'}, defender === null || defender === undefined
      ? 'No protection status reported (it comes from Windows Defender or XProtect).' : valueNode(defender))));

  const users = snap.logged_users;
  box.append(section('Users', Array.isArray(users) && users.length
    ? objectsTable(users.map(u => isPlainObject(u) ? u : {user: u}))
    : el('p', {className: 'muted'}, 'No user logged in.')));
}

function renderAgentHead() {
  const cur = state.current;
  const s = state.agents.get(cur.conn) || (cur.detail && cur.detail.conn === cur.conn ? cur.detail : null);
  if (!s) return;
  const name = typeof s.hostname === 'string' ? s.hostname : `connection ${s.conn}`;
  $('agent-title').textContent = name;
  document.title = `${name} - Velarix console`;
  $('agent-state').replaceWith(Object.assign(stateNode(s), {id: 'agent-state'}));
  $('agent-facts').textContent = [`#${s.conn}`, s.os_version, s.address,
    `since ${clock(s.connected_at)}`].filter(x => typeof x === 'string').join(' · ');
  $('close-conn').hidden = s.state !== 'connected';
  // After a close the same host usually comes back as a new connection.
  const again = [...state.agents.values()].filter(a => a.conn > s.conn && a.state === 'connected' &&
                                                      a.hostname === s.hostname && s.state === 'closed');
  const link = clear($('reconnected'));
  if (again.length) {
    const next = again[again.length - 1];
    link.append(' · this host is connected again as ', el('a', {href: `#/agent/${next.conn}`}, `#${next.conn}`));
  }
  const tool = $('tool-run');
  tool.disabled = state.busy || s.state !== 'connected';
  $('chat-send').disabled = s.state !== 'connected';
}

// ---- the chart ----------------------------------------------------------------------------

function drawChart() {
  const canvas = $('chart');
  const cur = state.current;
  const width = canvas.clientWidth || 600, height = canvas.clientHeight || 220;
  const ratio = window.devicePixelRatio || 1;
  if (canvas.width !== Math.round(width * ratio)) canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);

  const left = 40, right = 10, top = 10, bottom = 24;
  const w = width - left - right, h = height - top - bottom;
  const now = Date.now() / 1000;
  const kept = state.historySeconds;
  const points = cur ? cur.history.filter(p => p[0] >= now - kept) : [];
  // The time axis covers what there is, from one minute up to the whole history kept.
  const span = Math.min(kept, Math.max(60, points.length ? now - points[0][0] : 0));
  canvas.setAttribute('data-points', String(points.length));
  $('chart-span').textContent = `(kept: last ${kept >= 120 ? `${Math.round(kept / 60)} minutes` : `${kept} s`})`;

  g.font = '11px system-ui, sans-serif';
  g.fillStyle = '#667085';
  g.strokeStyle = '#e4e7ec';
  g.lineWidth = 1;
  for (const pct of [0, 25, 50, 75, 100]) {
    const y = top + h - pct / 100 * h;
    g.beginPath(); g.moveTo(left, y + 0.5); g.lineTo(left + w, y + 0.5); g.stroke();
    g.fillText(`${pct}%`, 4, y + 4);
  }
  const x = t => left + (t - (now - span)) / span * w;
  const y = v => top + h - Math.max(0, Math.min(100, v)) / 100 * h;
  g.fillText(span >= 120 ? `-${Math.round(span / 60)} min` : `-${Math.round(span)} s`, left, height - 6);
  g.fillText('now', left + w - 22, height - 6);

  for (const [index, color] of [[1, '#2563eb'], [2, '#ea580c']]) {
    g.strokeStyle = color;
    g.lineWidth = 2;
    g.beginPath();
    let drawing = false;
    for (const p of points) {
      if (typeof p[index] !== 'number') { drawing = false; continue; }
      if (drawing) g.lineTo(x(p[0]), y(p[index])); else g.moveTo(x(p[0]), y(p[index]));
      drawing = true;
    }
    g.stroke();
    g.fillStyle = color;
    for (const p of points) if (typeof p[index] === 'number') g.fillRect(x(p[0]) - 1.5, y(p[index]) - 1.5, 3, 3);
  }
  const last = points[points.length - 1];
  $('cpu-now').textContent = last && typeof last[1] === 'number' ? `${last[1]}%` : '–';
  $('ram-now').textContent = last && typeof last[2] === 'number' ? `${last[2]}%` : '–';
}

// ---- tools --------------------------------------------------------------------------------

function schemaTable(schema) {
  const props = isPlainObject(schema) && isPlainObject(schema.properties) ? schema.properties : {};
  const required = Array.isArray(schema && schema.required) ? schema.required : [];
  const names = Object.keys(props);
  if (!names.length) return el('p', {className: 'muted'}, 'This tool takes no parameters.');
  return el('table', {className: 'grid-table compact schema'},
    el('thead', {}, el('tr', {}, ...['parameter', 'type', 'default', 'description'].map(c => el('th', {}, c)))),
    el('tbody', {}, ...names.map(n => {
      const p = isPlainObject(props[n]) ? props[n] : {};
      let type = p.type || '';
      if (Array.isArray(p.enum)) type += ` (${p.enum.join(' | ')})`;
      if (p.items && p.items.type) type += ` of ${p.items.type}`;
      return el('tr', {},
        el('td', {}, el('code', {}, n), required.includes(n) ? el('span', {className: 'req'}, ' required') : null),
        el('td', {}, type), el('td', {}, 'default' in p ? JSON.stringify(p.default) : ''),
        el('td', {}, p.description || ''));
    })));
}

// The parameters a form starts with: the declared defaults, and an empty text for a required
// parameter without one.
function startingParams(schema) {
  const out = {};
  const props = isPlainObject(schema) && isPlainObject(schema.properties) ? schema.properties : {};
  const required = Array.isArray(schema && schema.required) ? schema.required : [];
  for (const [n, p] of Object.entries(props)) {
    if (isPlainObject(p) && 'default' in p) out[n] = p.default;
    else if (required.includes(n)) out[n] = '';
  }
  return out;
}

function selectTool(name) {
  const tool = state.tools.find(t => t.name === name);
  if (!tool) return;
  $('tool-description').textContent = tool.description || '';
  clear($('tool-schema')).append(schemaTable(tool.input_schema));
  $('tool-schema-json').textContent = JSON.stringify(tool.input_schema, null, 2);
  const params = startingParams(tool.input_schema);
  $('tool-params').value = Object.keys(params).length ? JSON.stringify(params, null, 2) : '{}';
}

function renderTools() {
  const select = clear($('tool-name'));
  for (const t of state.tools) select.append(el('option', {value: t.name}, t.name));
  if (state.tools.length) selectTool(state.tools[0].name);
}

function renderResult(run) {
  const box = clear($('tool-result'));
  box.setAttribute('data-request-id', run.request_id || '');
  box.setAttribute('data-outcome', run.outcome || '');
  box.append(el('div', {className: 'result-head'},
    el('span', {className: `outcome outcome-${run.outcome}`}, run.outcome),
    el('span', {}, ' request '), el('code', {className: 'request-id'}, run.request_id || '–'),
    el('span', {}, ` · ${run.tool_name} · `), el('span', {className: 'duration'}, duration(run.duration_ms))));
  const result = run.result;
  if (run.outcome !== 'ok') {
    const why = {timeout: 'No tool_result came within the time-out.',
                 closed: 'The connection ended before the result came.',
                 not_sent: 'The request could not be sent.',
                 no_agent: 'The agent is not connected.'}[run.outcome] || '';
    box.append(el('p', {className: 'error'}, why));
    return;
  }
  if (isPlainObject(result) && typeof result.error === 'string') {
    box.append(el('p', {className: 'error'}, result.error));
  }
  let tables = 0;
  if (isTableOfObjects(result)) {
    box.append(objectsTable(result));
    tables = 1;
  } else if (isPlainObject(result)) {
    // Lists of objects inside the result (processes, partitions, ...) get their own tables.
    for (const [k, v] of Object.entries(result)) {
      if (!isTableOfObjects(v)) continue;
      box.append(el('h4', {}, `${k} (${v.length})`), objectsTable(v));
      tables += 1;
    }
  }
  const json = el('pre', {className: 'json-result'}, JSON.stringify(result, null, 2));
  // With tables shown, the whole result stays one click away.
  if (tables) box.append(el('details', {}, el('summary', {}, 'The whole result as JSON'), json));
  else box.append(json);
}

async function runTool(ev) {
  ev.preventDefault();
  const cur = state.current;
  if (!cur || state.busy) return;
  const name = $('tool-name').value;
  const text = $('tool-params').value.trim();
  let params;
  try {
    params = text === '' ? {} : JSON.parse(text);
  } catch (e) {
    $('tool-status').textContent = `The parameters are not JSON: ${e.message}`;
    return;
  }
  if (!isPlainObject(params)) {
    $('tool-status').textContent = 'The parameters must be a JSON object.';
    return;
  }
  state.busy = true;
  renderAgentHead();
  $('tool-status').textContent = `running ${name}…`;
  try {
    const r = await fetch(`/console/agents/${cur.conn}/tools/${encodeURIComponent(name)}?timeout=150`, {
      method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(params)});
    const body = await r.json();
    if (!r.ok) {
      $('tool-status').textContent = `The server answered ${r.status}: ${body && body.error}`;
    } else {
      $('tool-status').textContent = '';
      if (state.current === cur) renderResult(body);
    }
  } catch (e) {
    $('tool-status').textContent = `The request failed: ${e.message}`;
  } finally {
    state.busy = false;
    if (state.current) renderAgentHead();
  }
}

function renderRuns() {
  const body = clear($('tool-log').tBodies[0]);
  const runs = state.current ? [...(state.runs.get(state.current.conn) || new Map()).values()] : [];
  body.append(...runs.reverse().map(r => el('tr', {'data-request-id': r.request_id},
    el('td', {}, el('code', {}, r.request_id)), el('td', {}, r.tool_name),
    el('td', {}, el('span', {className: `outcome outcome-${r.outcome}`}, r.outcome)),
    el('td', {}, duration(r.duration_ms)))));
}

// ---- chat ---------------------------------------------------------------------------------

function renderChats() {
  const log = clear($('chat-log'));
  const chats = state.current ? state.chats.get(state.current.conn) || [] : [];
  for (const c of chats) {
    const m = isPlainObject(c.message) ? c.message : {};
    log.append(el('li', {},
      el('span', {className: 'muted'}, clock(c.time), ' '),
      el('b', {}, typeof m.sender_name === 'string' ? m.sender_name : 'Admin'), ': ',
      typeof m.content === 'string' ? m.content : JSON.stringify(m.content)));
  }
  log.scrollTop = log.scrollHeight;
}

async function sendChat(ev) {
  ev.preventDefault();
  const cur = state.current;
  const content = $('chat-text').value;
  if (!cur || content === '') return;
  const sender = $('chat-sender').value || 'Admin';
  try {
    const r = await fetch(`/agents/${cur.conn}/chat`, {
      method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({sender_name: sender, content})});
    if (r.ok) $('chat-text').value = '';
  } catch (e) {
    // the event stream shows what was sent; nothing to add here
  }
}

// ---- views and the event stream -----------------------------------------------------------

async function openAgent(conn) {
  state.current = {conn, detail: null, history: []};
  $('fleet-view').hidden = true;
  $('agent-view').hidden = false;
  $('agent-missing').hidden = true;
  clear($('tool-result'));
  $('tool-status').textContent = '';
  renderAgentHead();
  renderRuns();
  renderChats();
  await refreshAgent();
}

async function refreshAgent() {
  const cur = state.current;
  if (!cur) return;
  let detail = null;
  try {
    const r = await fetch(`/console/agents/${cur.conn}`);
    if (r.ok) detail = await r.json();
  } catch (e) {
    detail = null;
  }
  if (state.current !== cur) return;
  $('agent-missing').hidden = detail !== null;
  if (!detail) return;
  cur.detail = detail;
  cur.history = detail.history;
  state.historySeconds = detail.history_seconds;
  renderAgentHead();
  renderSnapshot();
  drawChart();
}

function showFleet() {
  state.current = null;
  document.title = 'Velarix console';
  $('agent-view').hidden = true;
  $('fleet-view').hidden = false;
  renderAgents();
}

function route() {
  const m = /^#\/agent\/(\d+)$/.exec(location.hash);
  if (m) openAgent(Number(m[1])); else showFleet();
}

function remember(map, conn, value, limit) {
  const list = map.get(conn) || [];
  list.push(value);
  while (list.length > limit) list.shift();
  map.set(conn, list);
}

function listen() {
  const pill = $('stream-state');
  const source = new EventSource('/console/events');
  source.onopen = () => { pill.textContent = 'live'; pill.className = 'pill pill-live'; };
  source.onerror = () => { pill.textContent = 'reconnecting'; pill.className = 'pill pill-wait'; };
  source.addEventListener('agents', ev => {
    const data = JSON.parse(ev.data);
    state.historySeconds = data.history_seconds;
    state.agents = new Map(data.agents.map(a => [a.conn, a]));
    if (state.current) refreshAgent(); else renderAgents();
  });
  source.addEventListener('agent', ev => {
    const s = JSON.parse(ev.data);
    state.agents.set(s.conn, s);
    updateAgentRow(s);
    const cur = state.current;
    if (!cur) return;
    if (cur.conn === s.conn) {
      const hadSnapshot = cur.detail && cur.detail.has_snapshot;
      if (cur.detail) Object.assign(cur.detail, s);
      if (s.has_snapshot && !hadSnapshot) refreshAgent(); else renderSnapshot();
    }
    renderAgentHead();
  });
  source.addEventListener('heartbeat', ev => {
    const b = JSON.parse(ev.data);
    const s = state.agents.get(b.conn);
    if (s) {
      s.last_heartbeat = b.time;
      const cell = document.querySelector(`#agents tr[data-conn="${b.conn}"] .last-heartbeat`);
      if (cell) cell.textContent = clock(b.time);
    }
    const cur = state.current;
    if (cur && cur.conn === b.conn) {
      cur.history.push([b.time, b.cpu_percent, b.ram_percent]);
      const oldest = b.time - state.historySeconds;
      while (cur.history.length && cur.history[0][0] < oldest) cur.history.shift();
      drawChart();
    }
  });
  source.addEventListener('tool', ev => {
    const t = JSON.parse(ev.data);
    const runs = state.runs.get(t.conn) || new Map();
    runs.set(t.request_id, t);
    while (runs.size > MAX_RUNS) runs.delete(runs.keys().next().value);
    state.runs.set(t.conn, runs);
    if (state.current && state.current.conn === t.conn) renderRuns();
  });
  source.addEventListener('chat', ev => {
    const c = JSON.parse(ev.data);
    remember(state.chats, c.conn, c, MAX_CHATS);
    if (state.current && state.current.conn === c.conn) renderChats();
  });
}

async function loadTools() {
  try {
    const r = await fetch('/console/tools');
    state.tools = r.ok ? await r.json() : [];
  } catch (e) {
    state.tools = [];
  }
  renderTools();
}

function start() {
  $('tool-name').addEventListener('change', ev => selectTool(ev.target.value));
  $('tool-form').addEventListener('submit', runTool);
  $('chat-form').addEventListener('submit', sendChat);
  $('close-conn').addEventListener('click', async () => {
    if (state.current) await fetch(`/agents/${state.current.conn}/close`, {method: 'POST'}).catch(() => null);
  });
  window.addEventListener('hashchange', route);
  window.addEventListener('resize', () => { if (state.current) drawChart(); });
  // The chart's time axis moves on even when no heartbeat comes.
  setInterval(() => { if (state.current) drawChart(); }, 5000);
  loadTools();
  listen();
  route();
}

start();
