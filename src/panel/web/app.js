'use strict';

let configured = false;
let setupInitialized = false;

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

async function api(path, options = {}) {
  const res = await fetch(path, {
    ...options,
    headers: { 'Content-Type': 'application/json' },
  });
  let data;
  try {
    data = await res.json();
  } catch (e) {
    data = {};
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

function cell(text) {
  const td = document.createElement('td');
  td.textContent = text;
  return td;
}

function renderProxies(proxies) {
  const body = $('proxyBody');
  body.replaceChildren();
  if (!proxies || proxies.length === 0) {
    const tr = document.createElement('tr');
    const td = cell('暂无代理');
    td.colSpan = 5;
    td.className = 'muted';
    tr.appendChild(td);
    body.appendChild(tr);
    return;
  }
  for (const p of proxies) {
    const tr = document.createElement('tr');
    let target = '-';
    if (p.custom_domain) target = p.custom_domain;
    else if (p.remote_port) target = String(p.remote_port);
    const status = p.error ? p.status + ' (' + p.error + ')' : p.status;
    tr.append(cell(p.name), cell(p.type), cell(p.local), cell(target), cell(status));
    body.appendChild(tr);
  }
}

function renderStatus(s) {
  configured = s.configured === true;
  setBadge(s.state);
  $('statServer').textContent = s.server_url || '-';
  $('statClient').textContent = s.client_id || '-';
  $('statVersion').textContent = s.config_version ? String(s.config_version) : '-';
  $('statFrpc').textContent = s.frpc_running ? '运行中' : '未运行';
  $('lastError').textContent = s.last_error || s.frpc_error || '';
  if (s.server_url) $('serverUrl').value = s.server_url;
  if (s.client_id) $('clientId').value = s.client_id;
  if (!setupInitialized) {
    setupInitialized = true;
    $('setupCard').hidden = configured;
  }
  renderProxies(s.proxies);
}

async function refresh() {
  try {
    renderStatus(await api('/api/status'));
  } catch (e) {
    $('lastError').textContent = e.message;
  }
}

async function refreshLogs() {
  const box = $('logBox');
  try {
    const data = await api('/api/logs');
    const lines = Array.isArray(data.lines) ? data.lines.slice(-200) : [];
    box.textContent = lines.length ? lines.join('\n') : '暂无日志';
    box.scrollTop = box.scrollHeight;
  } catch (e) {
    box.textContent = e.message;
  }
}

async function save() {
  const msg = $('setupMsg');
  msg.textContent = '正在保存...';
  try {
    const s = await api('/api/setup', {
      method: 'POST',
      body: JSON.stringify({
        server_url: $('serverUrl').value.trim(),
        client_id: $('clientId').value.trim(),
        client_key: $('clientKey').value.trim(),
      }),
    });
    msg.textContent = '已保存，正在连接服务端';
    $('clientKey').value = '';
    $('setupCard').hidden = true;
    renderStatus(s);
  } catch (e) {
    msg.textContent = e.message;
  }
}

async function action(name) {
  try {
    renderStatus(await api('/api/actions/' + name, { method: 'POST' }));
  } catch (e) {
    $('lastError').textContent = e.message;
  }
}

$('saveBtn').addEventListener('click', save);
$('editConnBtn').addEventListener('click', () => {
  $('setupCard').hidden = !$('setupCard').hidden;
});
$('startBtn').addEventListener('click', () => action('start'));
$('stopBtn').addEventListener('click', () => action('stop'));
$('reconnectBtn').addEventListener('click', () => action('reconnect'));
$('refreshLogs').addEventListener('click', refreshLogs);

refresh();
refreshLogs();
setInterval(refresh, 3000);
setInterval(refreshLogs, 5000);
