'use strict';

let configured = false;
let setupInitialized = false;

// Whether the last status poll got an answer; while it does not, the page
// says so and keeps the last data it has, dimmed.
let reachable = true;
let lastShown = null;
// The button whose request is running; the other action buttons wait for it.
let busy = null;
// Bumped when an action starts and when it ends: a poll begun in another epoch
// may describe the agent half-way through the action, so it is dropped.
let epoch = 0;
let statusPending = false;
let logsPending = false;
// The log lines the box shows; null while it shows a message instead.
let shownLines = null;
let shownProxies = '';
let tunnelStopped = false;
let hasProxies = false;
// What the page itself last put into each setup input: a different value is
// the operator's unsaved edit, which the polls leave alone.
const filled = { serverUrl: '', clientId: '' };

const POLL_TIMEOUT_MS = 10000;
const ACTION_TIMEOUT_MS = 30000;
const NO_ANSWER = '无法连接客户端，请确认 zarn-client 仍在运行';

const $ = (id) => document.getElementById(id);

const stateText = {
  unconfigured: '未配置',
  connecting: '连接中',
  running: '运行中',
  error: '异常',
  stopped: '已停止',
};

const stateClass = {
  unconfigured: 'gray',
  connecting: 'gray',
  running: 'green',
  error: 'red',
  stopped: 'gray',
};

// A request that got no answer at all (the client has ended, or hangs).
class NoAnswer extends Error {
  constructor() {
    super(NO_ANSWER);
  }
}

async function api(path, options = {}, timeoutMs = ACTION_TIMEOUT_MS) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), timeoutMs);
  let res;
  let data;
  try {
    try {
      res = await fetch(path, {
        ...options,
        headers: { 'Content-Type': 'application/json' },
        signal: ctrl.signal,
      });
    } catch (e) {
      throw new NoAnswer();
    }
    let body;
    try {
      body = await res.text();
    } catch (e) {
      throw new NoAnswer();  // the answer broke off
    }
    try {
      data = JSON.parse(body);
    } catch (e) {
      data = {};
    }
  } finally {
    clearTimeout(timer);
  }
  if (data === null || typeof data !== 'object') data = {};
  if (res.status < 200 || res.status > 299) {
    throw new Error(data.error ? data.error : '请求失败 (' + res.status + ')');
  }
  return data;
}

function setBadge(state) {
  const badge = $('stateBadge');
  const known = Object.prototype.hasOwnProperty.call(stateText, state);
  badge.textContent = known ? stateText[state] : (state || '未知');
  badge.className = 'badge ' + (known ? stateClass[state] : 'gray');
}

function updateButtons() {
  const usable = configured && reachable && !busy;
  for (const id of ['startBtn', 'stopBtn', 'reconnectBtn']) {
    const b = $(id);
    b.disabled = !usable;
    b.title = configured ? '' : '请先完成连接设置';
  }
  // Checks run while the tunnel runs, on the proxies of the applied configuration.
  $('checkBtn').disabled = !usable || tunnelStopped || !hasProxies;
  $('saveBtn').disabled = busy !== null;
}

function setStale(stale) {
  for (const id of ['tiles', 'proxyTable']) $(id).classList.toggle('stale', stale);
}

function cell(text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

// Names, domains and error texts may wrap after these characters (and at
// blanks), never inside a run of letters or digits.
const BREAK_AFTER = /(?<=[.,_/:-])/;

function appendBreakable(el, text) {
  const parts = text.split(BREAK_AFTER);
  parts.forEach((part, i) => {
    if (i > 0) el.appendChild(document.createElement('wbr'));
    el.appendChild(document.createTextNode(part));
  });
}

function breakableCell(text) {
  const td = document.createElement('td');
  td.className = 'wrap';
  appendBreakable(td, text);
  return td;
}

// A list of domains wraps between the domains first; each domain is a block
// that wraps inside itself only when it is wider than the column.
function domainCell(text) {
  const td = document.createElement('td');
  td.className = 'wrap';
  const domains = text.split(',');
  domains.forEach((d, i) => {
    const span = document.createElement('span');
    span.className = 'domain';
    appendBreakable(span, i < domains.length - 1 ? d + ',' : d);
    td.appendChild(span);
  });
  return td;
}

// frpc's status words as the operator reads them; the raw word is the tooltip.
const proxyStatusText = {
  running: '运行中',
  'start error': '启动失败',
  'check failed': '健康检查失败',
  'wait start': '等待启动',
  new: '新建',
  closed: '已关闭',
  stopped: '已停止',
  disconnected: '已断开',
  unknown: '未知',
};

// The types whose local service the client checks (udp has no handshake).
const CHECKED_TYPES = new Set(['tcp', 'http', 'https', 'stcp', 'xtcp', 'tcpmux']);

function nowrapSpan(text, className) {
  const span = document.createElement('span');
  span.className = className ? 'nowrap ' + className : 'nowrap';
  span.textContent = text;
  return span;
}

// "HH:MM:SS" of an RFC 3339 time of today, "MM-DD HH:MM" of another day.
function shortTime(rfc3339) {
  const m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d:\d\d):(\d\d)/.exec(rfc3339 || '');
  if (!m) return '';
  const now = new Date();
  const today = now.getFullYear() === Number(m[1]) && now.getMonth() + 1 === Number(m[2]) &&
    now.getDate() === Number(m[3]);
  return today ? m[4] + ':' + m[5] : m[2] + '-' + m[3] + ' ' + m[4];
}

function localCell(p) {
  const td = document.createElement('td');
  td.className = 'local nowrap';
  if (p.local_ok === true || p.local_ok === false) {
    td.textContent = p.local_ok ? '可连接' : '无法连接';
    td.classList.add(p.local_ok ? 'ok' : 'down');
    if (p.local_checked_at) td.title = '检查于 ' + p.local_checked_at;
  } else {
    const checkable = CHECKED_TYPES.has(p.type) && p.status !== 'stopped';
    td.textContent = checkable ? '待检查' : '未检查';
    td.classList.add('unchecked');
    if (p.type === 'udp') td.title = 'udp 没有握手，无法检查';
  }
  return td;
}

// The status word, since when, then the plain reason and frpc's own text.
function statusCell(p) {
  const td = document.createElement('td');
  td.className = 'status';
  const word = nowrapSpan(Object.prototype.hasOwnProperty.call(proxyStatusText, p.status)
    ? proxyStatusText[p.status] : (p.status || '未知'), 'word');
  word.title = p.status || '(空)';
  td.appendChild(word);
  const since = shortTime(p.status_changed_at);
  if (since) {
    td.appendChild(document.createTextNode(' '));
    const s = nowrapSpan('自 ' + since, 'since');
    s.title = '状态自 ' + p.status_changed_at + ' 起未变';
    td.appendChild(s);
  }
  if (p.reason) {
    td.appendChild(document.createTextNode(' '));
    td.appendChild(nowrapSpan(p.reason, 'reason'));
  }
  if (p.error) appendBreakable(td, ' (' + p.error + ')');
  return td;
}

// The row's worst fact: refused by frps > local service down > waiting > running.
function proxySeverity(p) {
  if (p.error || p.status === 'start error' || p.status === 'check failed') return 'refused';
  if (p.local_ok === false) return 'down';
  if (p.status === 'running') return 'running';
  if (p.status === 'stopped' || p.status === 'closed') return '';
  return 'waiting';
}

function renderProxies(proxies) {
  const key = JSON.stringify(proxies || []);
  if (key === shownProxies) return;  // keep a selection in the table
  shownProxies = key;
  const body = $('proxyBody');
  body.replaceChildren();
  if (!proxies || proxies.length === 0) {
    const tr = document.createElement('tr');
    const td = cell('暂无代理', 'muted');
    td.colSpan = 6;
    tr.appendChild(td);
    body.appendChild(tr);
    return;
  }
  for (const p of proxies) {
    const tr = document.createElement('tr');
    // Where frpc says the proxy is reachable; before it says, what is configured.
    let target;
    if (p.remote_addr) target = domainCell(p.remote_addr);
    else if (p.custom_domain) target = domainCell(p.custom_domain);
    else target = cell(p.remote_port ? String(p.remote_port) : '-', 'nowrap');
    tr.append(breakableCell(p.name), cell(p.type, 'nowrap'), cell(p.local, 'nowrap'), target, localCell(p),
      statusCell(p));
    const severity = proxySeverity(p);
    if (severity) tr.className = 'proxy-' + severity;
    body.appendChild(tr);
  }
}

function fillInput(id, value) {
  const input = $(id);
  if (!value || document.activeElement === input || input.value !== filled[id]) return;
  input.value = value;
  filled[id] = value;
}

function renderStatus(s) {
  configured = s.configured === true;
  if (!reachable) refreshLogs();  // the client is back: its log too, without waiting
  reachable = true;
  lastShown = new Date();
  setStale(false);
  setBadge(s.state);
  $('statServer').textContent = s.server_url || '-';
  $('statClient').textContent = s.client_id || '-';
  $('statVersion').textContent = s.config_version ? String(s.config_version) : '-';
  $('statFrpc').textContent = s.frpc_running ? '运行中' : '未运行';
  $('statFrpcVersion').textContent = s.frpc_version || '-';
  // A known frpc failure reads in plain words first, frpc's own text beside.
  const frpcText = s.frpc_error ? (s.frpc_reason ? s.frpc_reason + ' (' + s.frpc_error + ')' : s.frpc_error) : '';
  $('lastError').textContent = s.last_error || frpcText;
  tunnelStopped = s.state === 'stopped';
  hasProxies = Array.isArray(s.proxies) && s.proxies.length > 0;
  fillInput('serverUrl', s.server_url);
  fillInput('clientId', s.client_id);
  if (!setupInitialized) {
    setupInitialized = true;
    $('setupCard').hidden = configured;
  }
  renderProxies(s.proxies);
  // frpc's admin API did not answer in time: the states are its last known ones.
  const asOf = $('proxiesAsOf');
  asOf.hidden = !s.proxies_as_of;
  asOf.textContent = s.proxies_as_of ? 'frpc 未及时应答，以下为 ' + s.proxies_as_of + ' 时的代理状态' : '';
  updateButtons();
}

// A status poll or an action failed: what is shown is no longer current.
function showFailure(e) {
  let text = e.message;
  if (e instanceof NoAnswer) {
    reachable = false;
    const badge = $('stateBadge');
    badge.textContent = '无法连接';
    badge.className = 'badge red';
    if (shownLines) $('logBox').classList.add('stale');
    if (lastShown) text += '；以下为 ' + lastShown.toLocaleTimeString('zh-CN', { hour12: false }) + ' 的数据';
  }
  $('lastError').textContent = text;
  setStale(true);
  updateButtons();
}

async function refresh() {
  if (statusPending) return;
  statusPending = true;
  const started = epoch;
  try {
    const s = await api('/api/status', {}, POLL_TIMEOUT_MS);
    if (started === epoch && !busy) renderStatus(s);
  } catch (e) {
    if (started === epoch && !busy) showFailure(e);
  } finally {
    statusPending = false;
  }
}

// The character of the text node at offset i (or the next one that has a box).
function charRect(node, i) {
  const r = document.createRange();
  for (let j = i; j < node.length && j < i + 4; j++) {
    r.setStart(node, j);
    r.setEnd(node, j + 1);
    const rects = r.getClientRects();
    if (rects.length) return rects[0];
  }
  return null;
}

// The first character visible at the top of the box, as a live position that
// follows the edits, and how far below the top edge it sits.
function topAnchor(box, node) {
  const top = box.getBoundingClientRect().top + box.clientTop;
  let lo = 0;
  let hi = node.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const r = charRect(node, mid);
    if (r && r.bottom > top) hi = mid;
    else lo = mid + 1;
  }
  const r = charRect(node, lo);
  if (!r) return null;
  const at = document.createRange();
  at.setStart(node, lo);
  return { at, offset: r.top - top };
}

function keepAnchor(box, node, anchor) {
  const r = charRect(node, anchor.at.startOffset);
  if (!r) return;
  const top = box.getBoundingClientRect().top + box.clientTop;
  box.scrollTop += r.top - top - anchor.offset;
}

// Turns the text shown for the old lines into the new text with small edits
// (lines dropped at the top, then each run of changed lines: the activity log
// and frpc's output both grow, in two places), so that the selection and
// positions outside the changed lines stay where they are. The runs are the
// fewest line insertions and deletions (a common-subsequence table of at most
// 200 lines a side), applied from the end so that earlier offsets hold.
function editLines(node, oldLines, newLines, text) {
  let old = oldLines;
  const dropped = oldLines.indexOf(newLines[0]);
  if (dropped > 0) {
    node.deleteData(0, oldLines.slice(0, dropped).join('\n').length + 1);
    old = oldLines.slice(dropped);
  }
  const n = old.length;
  const m = newLines.length;
  const common = Array.from({ length: n + 1 }, () => new Uint16Array(m + 1));
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      common[i][j] = old[i] === newLines[j] ? common[i + 1][j + 1] + 1
        : Math.max(common[i + 1][j], common[i][j + 1]);
    }
  }
  // Each run: old lines [a, b) become new lines [c, d).
  const runs = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && old[i] === newLines[j]) {
      i++;
      j++;
      continue;
    }
    const a = i;
    const c = j;
    while ((i < n || j < m) && !(i < n && j < m && old[i] === newLines[j])) {
      if (j >= m || (i < n && common[i + 1][j] >= common[i][j + 1])) i++;
      else j++;
    }
    runs.push([a, i, c, j]);
  }
  // Every line ends with a line feed while the edits are made.
  node.appendData('\n');
  const starts = [0];
  for (const line of old) starts.push(starts[starts.length - 1] + line.length + 1);
  for (let k = runs.length - 1; k >= 0; k--) {
    const [a, b, c, d] = runs[k];
    const added = newLines.slice(c, d).map((line) => line + '\n').join('');
    node.replaceData(starts[a], starts[b] - starts[a], added);
  }
  node.deleteData(node.length - 1, 1);
  if (node.data !== text) node.data = text;
}

function showLines(box, lines) {
  const text = lines.length ? lines.join('\n') : '暂无日志';
  const node = box.firstChild;
  if (node && node.data === text && box.childNodes.length === 1) {
    shownLines = lines;
    return;
  }
  const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight <= 4;
  if (shownLines && shownLines.length && lines.length && node && node.nodeType === Node.TEXT_NODE &&
      box.childNodes.length === 1) {
    const anchor = atEnd ? null : topAnchor(box, node);
    editLines(node, shownLines, lines, text);
    if (anchor) keepAnchor(box, node, anchor);
  } else {
    box.textContent = text;
  }
  shownLines = lines;
  if (atEnd) box.scrollTop = box.scrollHeight;
}

async function refreshLogs() {
  if (logsPending) return;
  logsPending = true;
  const box = $('logBox');
  try {
    const data = await api('/api/logs', {}, POLL_TIMEOUT_MS);
    const lines = Array.isArray(data.lines) ? data.lines.slice(-200) : [];
    box.classList.remove('stale');
    showLines(box, lines);
  } catch (e) {
    if (e instanceof NoAnswer && shownLines) {
      box.classList.add('stale');  // keep the last lines readable
    } else {
      shownLines = null;
      box.classList.remove('stale');
      box.textContent = e.message;
    }
  } finally {
    logsPending = false;
  }
}

// Runs one request for a button: the button shows it is working and the
// others wait until the answer is in. work returns the snapshot to show, or
// null when it has shown its outcome itself.
async function withButton(btn, work) {
  if (busy) return;
  busy = btn;
  epoch++;
  btn.classList.add('busy');
  btn.setAttribute('aria-busy', 'true');
  updateButtons();
  let s = null;
  let failure = null;
  try {
    s = await work();
  } catch (e) {
    failure = e;
  }
  epoch++;
  busy = null;
  btn.classList.remove('busy');
  btn.removeAttribute('aria-busy');
  if (failure) showFailure(failure);
  else if (s) renderStatus(s);
  updateButtons();
}

async function save() {
  const msg = $('setupMsg');
  msg.textContent = '正在保存...';
  const values = {
    server_url: $('serverUrl').value.trim(),
    client_id: $('clientId').value.trim(),
    client_key: $('clientKey').value.trim(),
  };
  let s;
  try {
    s = await api('/api/setup', { method: 'POST', body: JSON.stringify(values) });
  } catch (e) {
    msg.textContent = e.message;
    return null;
  }
  msg.textContent = '已保存，正在连接服务端';
  $('clientKey').value = '';
  $('setupCard').hidden = true;
  // The saved values are no longer edits: the answer may write them back.
  filled.serverUrl = $('serverUrl').value;
  filled.clientId = $('clientId').value;
  return s;
}

// The report is made with live checks (up to about half a minute) and saved
// as a file; the request is a JSON POST like the actions, so that only this
// page can ask for it.
async function downloadDiagnostics() {
  const btn = $('diagBtn');
  const msg = $('diagMsg');
  if (btn.disabled) return;
  btn.disabled = true;
  msg.textContent = '正在生成诊断报告（含在线检查）...';
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), 60000);
  try {
    let res;
    let text;
    try {
      res = await fetch('/api/diagnostics', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: '{}',
        signal: ctrl.signal,
      });
      text = await res.text();
    } catch (e) {
      throw new NoAnswer();
    }
    if (!res.ok) throw new Error('请求失败 (' + res.status + ')');
    const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = 'zarn-client-diagnostics.txt';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
    msg.textContent = '诊断报告已下载';
  } catch (e) {
    msg.textContent = '诊断报告生成失败: ' + e.message;
  } finally {
    clearTimeout(timer);
    btn.disabled = false;
  }
}

function action(name) {
  return api('/api/actions/' + name, { method: 'POST' });
}

$('saveBtn').addEventListener('click', () => withButton($('saveBtn'), save));
$('editConnBtn').addEventListener('click', () => {
  $('setupCard').hidden = !$('setupCard').hidden;
});
for (const [id, name] of [['startBtn', 'start'], ['stopBtn', 'stop'], ['reconnectBtn', 'reconnect']]) {
  $(id).addEventListener('click', () => withButton($(id), () => action(name)));
}
$('checkBtn').addEventListener('click', () => withButton($('checkBtn'), () => action('check')));
$('refreshLogs').addEventListener('click', refreshLogs);
$('diagBtn').addEventListener('click', downloadDiagnostics);

refresh();
refreshLogs();
setInterval(refresh, 3000);
setInterval(refreshLogs, 5000);
