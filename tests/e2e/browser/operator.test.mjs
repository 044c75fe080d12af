// The panel page as an operator lives with it, in headless Chromium against the
// real client, the mock management server and the stand-in frpc: long names, a
// proxy that frps refused, a stop that takes seconds, an agent in error, and
// the client ended (then started again) while the page stays open, and a
// local service that is down, then up, then down again.
//
//   node operator.test.mjs --client <zarn-client> --mock <mock_mgmt_server>
//                          --frpc <fake_frpc> [--out <screenshot folder>]
//
// Every check runs even when an earlier one failed (as long as the page can
// still be driven), so one run lists all the faults it sees.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const args = { client: '', mock: '', frpc: '', out: '.' };
for (let i = 2; i < process.argv.length; i++) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in args)) throw new Error('unknown option ' + process.argv[i]);
  args[key] = process.argv[++i];
}
if (!args.client || !args.mock || !args.frpc) throw new Error('give --client, --mock and --frpc');
for (const key of ['client', 'mock', 'frpc']) args[key] = path.resolve(args[key]);

const CLIENT_ID = 'cli_operator';
const CLIENT_KEY = 'sk_operator_key';
const LONG_NAME = 'customer-portal-frontend-production-eu-west';
const LONG_DOMAINS = ['portal.customer-with-a-rather-long-company-name.example.com',
  'www.customer-with-a-rather-long-company-name.example.com'];
const REFUSED = { name: 'db', error: 'port already used', reason: '远端端口已被占用' };
// The local ports of the rules: free loopback ports picked at start. The web
// rule's service listens from the start, the ssh rule's comes and goes during
// the test, the others never listen.
const LOCAL = {};

function configAnswer(version) {
  return {
    version,
    frp: { server_addr: '127.0.0.1', server_port: 7000, token: 'frps-token' },
    client: { client_id: CLIENT_ID, name: 'operator test' },
    proxies: [
      { name: LONG_NAME, type: 'http', local_ip: '127.0.0.1', local_port: LOCAL.web, custom_domains: LONG_DOMAINS },
      { name: 'ssh', type: 'tcp', local_ip: '127.0.0.1', local_port: LOCAL.ssh, remote_port: 6022 },
      { name: REFUSED.name, type: 'tcp', local_ip: '127.0.0.1', local_port: LOCAL.db, remote_port: 6033 },
      { name: 'api', type: 'https', local_ip: '127.0.0.1', local_port: LOCAL.api, subdomain: 'api' },
      { name: 'internal_metrics_exporter_for_the_monitoring_stack', type: 'tcp', local_ip: '127.0.0.1',
        local_port: LOCAL.metrics, remote_port: 16100 },
      { name: 'dns', type: 'udp', local_ip: '127.0.0.1', local_port: 53, remote_port: 6053 },
    ],
  };
}

// ---- processes ------------------------------------------------------------

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zarn-operator-'));
const children = [];

function listensOn(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// A loopback service that accepts connections (and closes them), until closed.
async function listen(port) {
  const server = net.createServer((c) => c.destroy());
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return server;
}

// A free port below the ephemeral range, so no outgoing connection takes it
// between the restarts of the client.
async function freePort() {
  for (;;) {
    const p = 20000 + Math.floor(Math.random() * 12000);
    if (!(await listensOn(p))) return p;
  }
}

async function startMock() {
  fs.writeFileSync(path.join(dir, 'answer.json'), JSON.stringify(configAnswer(1)));
  const child = spawn(args.mock, ['--client-id', CLIENT_ID, '--client-key', CLIENT_KEY, '--hold-ms', '3000',
    '--config', path.join(dir, 'answer.json'), '--exit-on-stdin-eof'], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(child);
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the mock server did not print its port')), 10000);
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(Number(line));
    });
  });
  return `http://127.0.0.1:${port}`;
}

async function mockControl(mockUrl, route, body) {
  const res = await fetch(mockUrl + route, { method: 'POST', body: JSON.stringify(body) });
  if (!res.ok) throw new Error(`${route}: ${res.status}`);
}

let client = null;

async function startClient(panelPort) {
  const out = fs.openSync(path.join(dir, 'client.out'), 'a');
  client = spawn(args.client, ['-c', 'zarn-client.toml'], {
    cwd: dir,
    stdio: ['ignore', out, out],
    env: {
      ...process.env,
      // frpc ignores SIGTERM, so each stop waits for the forced end (about 2 s);
      // frps refuses one proxy; frpc prints enough lines to scroll the log.
      FAKE_FRPC_IGNORE_SIGTERM: '1',
      FAKE_FRPC_PROXY_STATUS: `${REFUSED.name}=start error:${REFUSED.error}`,
      FAKE_FRPC_PRINT_LINES: '120',
    },
  });
  fs.closeSync(out);
  children.push(client);
  const deadline = Date.now() + 10000;
  while (!(await listensOn(panelPort))) {
    if (Date.now() > deadline || client.exitCode !== null) throw new Error('the client did not start its panel');
    await new Promise((r) => setTimeout(r, 50));
  }
}

function endClient() {
  const c = client;
  client = null;
  if (!c || c.exitCode !== null) return Promise.resolve();
  const ended = new Promise((resolve) => c.once('exit', resolve));
  c.kill('SIGCONT');
  c.kill('SIGTERM');
  return ended;
}

// ---- checks -----------------------------------------------------------------

const failures = [];

async function check(name, fn) {
  try {
    await fn();
    console.log('ok   ' + name);
  } catch (e) {
    failures.push(name + ': ' + e.message);
    console.log('FAIL ' + name + ': ' + e.message);
  }
}

function expect(cond, message) {
  if (!cond) throw new Error(message);
}

async function waitFor(page, what, fn, arg, timeout = 10000) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 50 });
  } catch (e) {
    throw new Error('timed out waiting for ' + what);
  }
}

const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const waitText = (page, sel, want, timeout) => waitFor(page, `${sel} = ${want}`,
  ([s, w]) => document.querySelector(s)?.textContent === w, [sel, want], timeout);

// The cells' texts, the status without its time (which changes from run to run).
async function rows(page) {
  return page.$$eval('#proxyBody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => {
    const c = td.cloneNode(true);
    c.querySelector('.since')?.remove();
    return c.textContent.replace(/ {2,}/g, ' ').trim();
  })));
}

// One row by name: its cells, its colour class, frpc's raw status word.
async function row(page, name) {
  return page.$$eval('#proxyBody tr', (trs, n) => {
    const tr = trs.find((t) => t.cells[0].textContent === n);
    if (!tr) return null;
    return { local: tr.cells[4].textContent, status: tr.cells[5].textContent, raw: tr.cells[5].querySelector('.word').title,
      since: tr.cells[5].querySelector('.since')?.textContent ?? '', className: tr.className };
  }, name);
}

// What the page shows of the agent: badge, frpc tile and each proxy's status.
async function shown(page) {
  return page.evaluate(() => ({
    badge: document.querySelector('#stateBadge').textContent,
    frpc: document.querySelector('#statFrpc').textContent,
    statuses: [...document.querySelectorAll('#proxyBody tr')].map((tr) => tr.cells[5]?.querySelector('.word')?.title ?? ''),
  }));
}

// Line breaks inside the proxy table that cut a token. The table's cells are
// measured character by character: a break is where the next visible character
// starts lower than the one before. Header cells, type and local address never
// break; a port never breaks; names and domains may wrap at blanks and after
// . , _ / : -; a status only inside the error text that follows it.
function tokenBreaks() {
  const SEP = /[.,_/:\- ]/;
  const found = [];
  const cells = document.querySelectorAll('thead th, #proxyBody td');
  if (cells.length < 10) return ['the table has no rows to measure'];
  for (const cell of cells) {
    if (cell.colSpan > 1) continue;
    const chars = [];
    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      for (let i = 0; i < n.length; i++) {
        const r = document.createRange();
        r.setStart(n, i);
        r.setEnd(n, i + 1);
        const rect = r.getClientRects()[0];
        chars.push({ ch: n.data[i], top: rect && rect.width > 0 ? rect.top : null });
      }
    }
    const txt = chars.map((c) => c.ch).join('');
    const col = cell.cellIndex;
    let freeFrom = Infinity;  // index from which breaks are allowed
    if (cell.tagName === 'TD' && (col === 0 || (col === 3 && !/^\d+$/.test(txt)))) freeFrom = 0;
    // The status word, its time, the reason and frpc's text are separated by blanks.
    if (cell.tagName === 'TD' && col === 5 && txt.includes(' ')) freeFrom = txt.indexOf(' ');
    let prev = -1;
    for (let j = 0; j < chars.length; j++) {
      if (chars[j].top === null) continue;
      if (prev >= 0 && chars[j].top > chars[prev].top + 2) {
        const gap = txt.slice(prev, j + 1);
        const sensible = SEP.test(txt[prev]) || /\s/.test(gap.slice(1));
        if (!(sensible && j - 1 >= freeFrom)) found.push(`"${txt.slice(0, j)}|${txt.slice(j)}"`);
      }
      prev = j;
    }
  }
  return found;
}

async function setWidth(page, width) {
  await page.setViewportSize({ width, height: 900 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

async function shoot(page, name) {
  for (const width of [1280, 375]) {
    await setWidth(page, width);
    await page.screenshot({ path: path.join(args.out, `operator-${name}-${width}.png`), fullPage: true });
  }
  await setWidth(page, 1280);
}

// One status poll now, as the 3 s timer would run it.
const pollNow = (page) => page.evaluate(() => refresh());
const actionButtons = (page) => page.$$eval('#startBtn, #stopBtn, #reconnectBtn',
  (bs) => Object.fromEntries(bs.map((b) => [b.id, { disabled: b.disabled, busy: b.getAttribute('aria-busy') }])));

// ---- the operator's day -------------------------------------------------------

async function main() {
  fs.mkdirSync(args.out, { recursive: true });
  for (const name of ['web', 'ssh', 'db', 'api', 'metrics']) LOCAL[name] = await freePort();
  const webService = await listen(LOCAL.web);
  const mockUrl = await startMock();
  const panelPort = await freePort();
  fs.writeFileSync(path.join(dir, 'zarn-client.toml'), [
    `panel_port = ${panelPort}`,
    `frpc_bin = ${JSON.stringify(args.frpc)}`,
    `frpc_admin_addr = "127.0.0.1:${await freePort()}"`,
    'open_browser = false',
    '',
  ].join('\n'));
  await startClient(panelPort);

  const userDataDir = path.join(dir, 'chromium');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
    viewport: { width: 1280, height: 900 },
  });
  try {
    const page = context.pages()[0] ?? await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.goto(`http://127.0.0.1:${panelPort}/`);
    await waitText(page, '#statFrpc', '未运行');

    await check('nothing configured: start, stop and reconnect are not offered', async () => {
      const b = await actionButtons(page);
      for (const id of ['startBtn', 'stopBtn', 'reconnectBtn']) expect(b[id].disabled, id + ' is enabled');
      expect(!(await page.isDisabled('#editConnBtn')), 'the connection settings button is disabled');
    });
    await shoot(page, 'setup');

    // Set up, and wait for the full table with the refused proxy.
    await page.fill('#serverUrl', mockUrl);
    await page.fill('#clientId', CLIENT_ID);
    await page.fill('#clientKey', CLIENT_KEY);
    await page.click('#saveBtn');
    await waitText(page, '#stateBadge', '运行中', 20000);
    await waitFor(page, 'every proxy reported by frpc', () => {
      const trs = [...document.querySelectorAll('#proxyBody tr')];
      const st = trs.map((tr) => tr.cells[5]?.querySelector('.word')?.title);
      const checked = trs.filter((tr) => /^(可连接|无法连接)$/.test(tr.cells[4]?.textContent)).length;
      return st.length === 6 && st.every((s) => s === 'running' || s === 'start error') && checked === 5;
    }, null, 15000);

    await check('configured: start, stop and reconnect are offered', async () => {
      const b = await actionButtons(page);
      for (const id of ['startBtn', 'stopBtn', 'reconnectBtn']) expect(!b[id].disabled, id + ' is disabled');
    });

    await check('proxy table shows each rule as text', async () => {
      const want = [
        [LONG_NAME, 'http', `127.0.0.1:${LOCAL.web}`, LONG_DOMAINS.join(','), '可连接', '运行中'],
        ['ssh', 'tcp', `127.0.0.1:${LOCAL.ssh}`, '127.0.0.1:6022', '无法连接',
          `运行中 本地服务无法连接 (127.0.0.1:${LOCAL.ssh})`],
        [REFUSED.name, 'tcp', `127.0.0.1:${LOCAL.db}`, '6033', '无法连接',
          `启动失败 ${REFUSED.reason} (${REFUSED.error})`],
        ['api', 'https', `127.0.0.1:${LOCAL.api}`, 'api.127.0.0.1', '无法连接',
          `运行中 本地服务无法连接 (127.0.0.1:${LOCAL.api})`],
        ['internal_metrics_exporter_for_the_monitoring_stack', 'tcp', `127.0.0.1:${LOCAL.metrics}`,
          '127.0.0.1:16100', '无法连接', `运行中 本地服务无法连接 (127.0.0.1:${LOCAL.metrics})`],
        ['dns', 'udp', '127.0.0.1:53', '127.0.0.1:6053', '未检查', '运行中'],
      ];
      expect(JSON.stringify(await rows(page)) === JSON.stringify(want), 'rows are ' + JSON.stringify(await rows(page)));
    });

    await check('a refused proxy stands out in the error colour; the others do not', async () => {
      const colours = await page.$$eval('#proxyBody tr', (trs) => trs.map((tr) => [
        tr.cells[0].textContent, getComputedStyle(tr.cells[5]).color]));
      for (const [name, colour] of colours) {
        const want = name === 'db';
        expect((colour === 'rgb(252, 165, 165)') === want, `${name}: status colour ${colour}`);
      }
    });

    await check('rows are coloured by their worst fact; frpc\'s word is the tooltip', async () => {
      const want = { [LONG_NAME]: 'proxy-running', ssh: 'proxy-down', [REFUSED.name]: 'proxy-refused',
        dns: 'proxy-running' };
      for (const [name, cls] of Object.entries(want)) {
        const r = await row(page, name);
        expect(r.className === cls, `${name}: class ${r.className}`);
      }
      const refused = await row(page, REFUSED.name);
      expect(refused.raw === 'start error', 'tooltip ' + refused.raw);
      expect(/^自 \d\d:\d\d:\d\d$/.test(refused.since), 'time of the last change: ' + refused.since);
    });

    for (const width of [1280, 375]) {
      await check(`no token of the proxy table is cut at ${width} px`, async () => {
        await setWidth(page, width);
        const broken = await page.evaluate(tokenBreaks);
        expect(broken.length === 0, 'cut: ' + broken.join(', '));
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        expect(overflow <= 0, `the page scrolls sideways by ${overflow} px`);
      });
    }
    await setWidth(page, 1280);
    await shoot(page, 'running');

    // The ssh rule's service comes up: a check shows it at once. Then it goes
    // away again: the next round of the 30 s check period shows that unasked.
    const sshState = () => (n) => {
      const tr = [...document.querySelectorAll('#proxyBody tr')].find((t) => t.cells[0].textContent === n.name);
      return tr && tr.cells[4].textContent === n.want;
    };
    const sshService = await listen(LOCAL.ssh);
    await check('a local service that comes up shows so after a check', async () => {
      expect(!(await page.isDisabled('#checkBtn')), 'the check button is not offered');
      await page.click('#checkBtn');
      await waitFor(page, 'ssh reachable', sshState(), { name: 'ssh', want: '可连接' }, 10000);
      const r = await row(page, 'ssh');
      expect(r.className === 'proxy-running', 'class ' + r.className);
      expect(!r.status.includes('本地服务无法连接'), 'status ' + r.status);
    });
    await new Promise((resolve) => sshService.close(resolve));
    await check('a local service that goes away shows so within the check period', async () => {
      await waitFor(page, 'ssh unreachable', sshState(), { name: 'ssh', want: '无法连接' }, 40000);
      const r = await row(page, 'ssh');
      expect(r.className === 'proxy-down', 'class ' + r.className);
      expect(r.status.includes(`本地服务无法连接 (127.0.0.1:${LOCAL.ssh})`), 'status ' + r.status);
    });
    await shoot(page, 'local-down');

    await check('polls leave the setup inputs alone while they are edited', async () => {
      await page.click('#editConnBtn');
      await pollNow(page);
      expect(await page.inputValue('#serverUrl') === mockUrl, 'server address not shown in the form');
      await page.fill('#serverUrl', 'http://127.0.0.1:1');
      await pollNow(page);
      expect(await page.inputValue('#serverUrl') === 'http://127.0.0.1:1', 'focused input overwritten');
      await page.fill('#clientId', 'cli_new');
      await page.click('h1');  // nothing focused, the edits not saved
      await pollNow(page);
      expect(await page.inputValue('#serverUrl') === 'http://127.0.0.1:1', 'edited server address overwritten');
      expect(await page.inputValue('#clientId') === 'cli_new', 'edited client ID overwritten');
      await page.fill('#serverUrl', mockUrl);
      await page.fill('#clientId', CLIENT_ID);
      await page.click('#editConnBtn');
    });

    // The log box: lines come from the agent's activity log followed by frpc's
    // output, so a new configuration adds a line in the middle and more at the end.
    await waitFor(page, 'a log long enough to scroll', () => {
      const box = document.querySelector('#logBox');
      return box.scrollHeight > box.clientHeight * 3;
    }, null, 15000);
    const logState = () => page.$eval('#logBox', (box) => ({
      fromEnd: box.scrollHeight - box.scrollTop - box.clientHeight,
      selection: String(getSelection()),
      text: box.textContent,
    }));

    await check('an unchanged log is not redrawn', async () => {
      await page.$eval('#logBox', (box) => { box.firstChild.seen = true; });
      await page.click('#refreshLogs');
      await page.waitForResponse((r) => r.url().endsWith('/api/logs'));
      await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
      expect(await page.$eval('#logBox', (box) => box.firstChild.seen === true), 'the log text was replaced');
    });

    await check('a log read further up keeps its place and selection when lines arrive', async () => {
      // Scroll to the middle and select a line that is in view.
      const picked = await page.$eval('#logBox', (box) => {
        box.scrollTop = (box.scrollHeight - box.clientHeight) / 2;
        const node = box.firstChild;
        const top = box.getBoundingClientRect().top;
        let start = 0;
        for (;;) {
          const end = node.data.indexOf('\n', start);
          const r = document.createRange();
          r.setStart(node, start);
          r.setEnd(node, end);
          const rect = r.getClientRects()[0];
          if (rect && rect.top >= top + 40) {
            getSelection().removeAllRanges();
            getSelection().addRange(r);
            return { line: node.data.slice(start, end), offset: rect.top - top };
          }
          start = end + 1;
        }
      });
      await mockControl(mockUrl, '/_control/publish', configAnswer(2));
      await waitFor(page, 'the log line of version 2', () =>
        document.querySelector('#logBox').textContent.includes('版本 2'), null, 20000);
      const after = await logState();
      expect(after.selection === picked.line,
        `selection ${JSON.stringify(picked.line)} became ${JSON.stringify(after.selection)}`);
      const offset = await page.$eval('#logBox', (box) => getSelection().getRangeAt(0).getClientRects()[0].top -
        box.getBoundingClientRect().top);
      expect(Math.abs(offset - picked.offset) <= 2, `the selected line moved from ${picked.offset} to ${offset}`);
      expect(after.fromEnd > 20, 'the box jumped to the end');
    });

    await check('a log read at its end follows the new lines', async () => {
      await page.evaluate(() => getSelection().removeAllRanges());
      await page.$eval('#logBox', (box) => { box.scrollTop = box.scrollHeight; });
      await mockControl(mockUrl, '/_control/publish', configAnswer(3));
      await waitFor(page, 'the log line of version 3', () =>
        document.querySelector('#logBox').textContent.includes('版本 3'), null, 20000);
      const after = await logState();
      expect(after.fromEnd <= 4, `${after.fromEnd} px from the end`);
    });

    // A slow stop, and one status poll while it runs.
    const before = await shown(page);
    let stopAnswered = false;
    page.on('response', (r) => { if (r.url().endsWith('/api/actions/stop')) stopAnswered = true; });
    await page.click('#stopBtn');
    const during = await actionButtons(page);
    await pollNow(page);
    const pollInside = !stopAnswered;
    const mid = await shown(page);
    await waitText(page, '#stateBadge', '已停止', 10000);
    const end = await shown(page);
    const after = await actionButtons(page);

    await check('a slow stop: the pressed button shows work, the others wait', async () => {
      expect(during.stopBtn.busy === 'true', 'the pressed button does not show that it works');
      for (const id of ['startBtn', 'stopBtn', 'reconnectBtn']) expect(during[id].disabled, id + ' takes clicks');
      for (const id of ['startBtn', 'stopBtn', 'reconnectBtn']) {
        expect(!after[id].disabled && after[id].busy === null, id + ' not released: ' + JSON.stringify(after[id]));
      }
    });
    await check('a poll during a slow stop does not show a mix', async () => {
      expect(before.badge === '运行中' && before.frpc === '运行中', 'not running before the stop');
      expect(pollInside, 'the stop answered before the poll: nothing overlapped');
      const stoppedBadge = mid.badge === '已停止';
      const somethingRuns = mid.frpc === '运行中' || mid.statuses.some((s) => s !== 'stopped');
      expect(!(stoppedBadge && somethingRuns), 'mixed view: ' + JSON.stringify(mid));
      expect(end.frpc === '未运行' && end.statuses.every((s) => s === 'stopped'), 'after: ' + JSON.stringify(end));
    });
    await shoot(page, 'stopped');
    await page.click('#startBtn');
    await waitText(page, '#stateBadge', '运行中', 15000);

    // The agent in error: the server no longer accepts the key.
    await mockControl(mockUrl, '/_control/settings', { client_key: 'sk_other' });
    await page.click('#reconnectBtn');
    await waitText(page, '#stateBadge', '异常', 20000);
    await check('agent error: red badge and the reason', async () => {
      expect(await page.getAttribute('#stateBadge', 'class') === 'badge red', 'badge not red');
      expect((await text(page, '#lastError')).startsWith('认证失败'), 'error line: ' + await text(page, '#lastError'));
    });
    await shoot(page, 'error');
    await mockControl(mockUrl, '/_control/settings', { client_key: CLIENT_KEY });
    await waitText(page, '#stateBadge', '运行中', 20000);
    await waitFor(page, 'the table after the restart', () =>
      [...document.querySelectorAll('#proxyBody tr')].some((tr) => tr.cells[5]?.querySelector('.word')?.title === 'running'),
    null, 15000);

    // The client goes away while the page stays open, then comes back: ended
    // and started again, or hung (stopped by a signal, so connections are
    // accepted but never answered) and continued.
    const goneCases = [
      { how: 'ended', away: endClient, back: () => startClient(panelPort), within: 8000 },
      { how: 'hung', away: () => client.kill('SIGSTOP'), back: () => client.kill('SIGCONT'), within: 20000 },
    ];
    for (const c of goneCases) {
      const lastLog = await text(page, '#logBox');
      await c.away();
      await check(`client ${c.how}: the page says it cannot reach it and marks the data stale`, async () => {
        await waitText(page, '#stateBadge', '无法连接', c.within);
        expect(await page.getAttribute('#stateBadge', 'class') === 'badge red', 'badge not red');
        const msg = await text(page, '#lastError');
        expect(msg.startsWith('无法连接客户端'), 'error line: ' + msg);
        for (const id of ['#tiles', '#proxyTable']) {
          const opacity = await page.$eval(id, (el) => Number(getComputedStyle(el).opacity));
          expect(opacity < 1, id + ' not marked stale');
        }
        const b = await actionButtons(page);
        for (const id of ['startBtn', 'stopBtn', 'reconnectBtn']) expect(b[id].disabled, id + ' offered');
        expect((await text(page, '#logBox')).includes(lastLog.split('\n').at(-1)), 'the last log lines are gone');
      });
      if (c.how === 'ended') await shoot(page, 'unreachable');
      await c.back();
      await check(`client ${c.how}, then back: the page recovers by itself`, async () => {
        await waitText(page, '#stateBadge', '运行中', 20000);
        expect(!(await text(page, '#lastError')).includes('无法连接'), 'the message stays');
        for (const id of ['#tiles', '#proxyTable']) {
          const opacity = await page.$eval(id, (el) => Number(getComputedStyle(el).opacity));
          expect(opacity === 1, id + ' still marked stale');
        }
        expect(!(await page.isDisabled('#stopBtn')), 'stop not offered again');
      });
    }

    await check('no script errors', async () => expect(pageErrors.length === 0, pageErrors.join('; ')));
  } finally {
    webService.close();
    await context.close().catch(() => {});
  }
}

try {
  await main();
} catch (e) {
  failures.push('run: ' + (e.stack || e.message));
}
await endClient();
for (const c of children) if (c.exitCode === null) c.stdin?.end();
fs.rmSync(path.join(dir, 'chromium'), { recursive: true, force: true });
if (failures.length) {
  console.error('\n' + failures.join('\n'));
  console.error('--- client output\n' + fs.readFileSync(path.join(dir, 'client.out'), 'utf8').slice(-4000));
  process.exitCode = 1;
} else {
  console.log('panel operator test passed; screenshots in ' + path.resolve(args.out));
}
fs.rmSync(dir, { recursive: true, force: true });
