// Drives the panel page in headless Chromium.
//
//   node panel.test.mjs --fixture <panel_fixture program> [--out <dir>]
//   node panel.test.mjs --url http://127.0.0.1:7400 [--out <dir>]
//
// With --fixture the program is started (it prints PANEL_URL=...) and stopped
// at the end; with --url an already running client's panel is used, which must
// start unconfigured, with a usable frpc, and a management server at --serverUrl
// (default http://127.0.0.1:7001) that accepts the ID cli_test and the key
// sk_typed_key. run_with_program.sh sets all of that up.
// Screenshots go to --out (default: the current folder).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

function parseArgs(argv) {
  const args = { fixture: process.env.PANEL_FIXTURE, url: process.env.PANEL_URL, out: '.', serverUrl: 'http://127.0.0.1:7001' };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in args)) throw new Error('unknown option ' + argv[i]);
    args[key] = argv[++i];
  }
  if (!args.fixture && !args.url) throw new Error('give --fixture <program> or --url <base url>');
  return args;
}

function startFixture(program) {
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('fixture did not print its URL')), 10000);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^PANEL_URL=(.*)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error('fixture exited with ' + code)));
  });
  return { child, url };
}

const args = parseArgs(process.argv.slice(2));
let fixture;
let context;
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'panel-chromium-'));

async function text(page, sel) {
  return (await page.locator(sel).textContent()) ?? '';
}

async function waitText(page, sel, want, timeout = 8000) {
  await page.waitForFunction(
    ([s, w]) => document.querySelector(s)?.textContent === w,
    [sel, want],
    { timeout, polling: 50 },
  ).catch(async () => {
    throw new Error(`${sel}: want ${JSON.stringify(want)}, have ${JSON.stringify(await text(page, sel))}`);
  });
}

async function rows(page) {
  return page.$$eval('#proxyBody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
}

async function main() {
  let base = args.url;
  if (args.fixture) {
    fixture = startFixture(args.fixture);
    base = await fixture.url;
  }
  fs.mkdirSync(args.out, { recursive: true });

  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
    viewport: { width: 1100, height: 900 },
  });
  const page = context.pages()[0] ?? await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('dialog', (d) => { problems.push('dialog opened: ' + d.message()); d.dismiss(); });

  // First visit: not configured, so the connection card shows.
  await page.goto(base + '/');
  await waitText(page, '#statFrpc', '未运行');
  assert.equal(await page.locator('#setupCard').isVisible(), true, 'connection card shown when not configured');
  assert.equal(await text(page, '#stateBadge'), '未配置');
  assert.equal(await page.getAttribute('#stateBadge', 'class'), 'badge gray');
  assert.equal(await text(page, '#statVersion'), '-');
  assert.deepEqual(await rows(page), [['暂无代理']]);

  // 250 log lines: the last 200 are shown, as text.
  await page.waitForFunction(() => document.querySelector('#logBox').textContent.length > 0, null, { timeout: 8000 });
  const logLines = (await text(page, '#logBox')).split('\n');
  if (args.fixture) {
    assert.equal(logLines.length, 200);
    assert.equal(logLines[0], '日志行 51');
    assert.equal(logLines[199], '日志行 250 <b>markup</b>');
    assert.equal(await page.locator('#logBox b').count(), 0, 'log markup shown as text');
  }

  // A refused save keeps what was typed and the card.
  await page.fill('#serverUrl', '');
  await page.fill('#clientId', 'cli_test');
  await page.fill('#clientKey', 'sk_typed_key');
  await page.click('#saveBtn');
  await waitText(page, '#setupMsg', '服务端地址、客户端 ID、客户端密钥均不能为空');
  assert.equal(await page.inputValue('#clientKey'), 'sk_typed_key');
  assert.equal(await page.locator('#setupCard').isVisible(), true);

  // A good save hides the card, empties the key and the agent gets going.
  await page.fill('#serverUrl', '  ' + args.serverUrl + '  ');
  await page.click('#saveBtn');
  await waitText(page, '#setupMsg', '已保存，正在连接服务端');
  assert.equal(await page.inputValue('#clientKey'), '');
  assert.equal(await page.locator('#setupCard').isVisible(), false);
  await waitText(page, '#stateBadge', '运行中', 15000);
  assert.equal(await page.getAttribute('#stateBadge', 'class'), 'badge green');
  assert.equal(await text(page, '#statServer'), args.serverUrl);
  assert.equal(await text(page, '#statClient'), 'cli_test');
  assert.equal(await text(page, '#statFrpc'), '运行中');

  if (args.fixture) {
    await waitText(page, '#statVersion', '3');
    assert.equal(await text(page, '#statFrpcVersion'), '0.70.1');
    const table = await rows(page);
    // Status words in Chinese with the time of the last change (another day: date and minute),
    // the plain reason first and frpc's text beside it; where frpc says the proxy is reachable.
    assert.deepEqual(table, [
      ['web', 'http', '127.0.0.1:8080', 'web.example.com,www.example.com', '可连接', '运行中 自 05-06 10:20'],
      ['ssh', 'tcp', '127.0.0.1:22', 'frps.example:6022', '无法连接',
        '运行中 自 05-06 10:20 本地服务无法连接 (127.0.0.1:22)'],
      ['dns', 'udp', '127.0.0.1:53', '-', '未检查', '运行中 自 05-06 10:20'],
      ['db', 'tcp', '127.0.0.1:3306', '6033', '待检查', '启动失败 自 05-06 10:20 远端端口已被占用 (port already used)'],
      ['<img src=x onerror=alert(1)>', 'tcp', '127.0.0.1:9', 'frps.example:6009', '可连接', '运行中 自 05-06 10:20'],
    ]);
    assert.equal(await page.locator('#proxyBody img').count(), 0, 'proxy name shown as text');
    // frpc's own word as the tooltip; each row coloured by its worst fact.
    assert.deepEqual(await page.$$eval('#proxyBody td.status .word', (ws) => ws.map((w) => w.title)),
      ['running', 'running', 'running', 'start error', 'running']);
    assert.deepEqual(await page.$$eval('#proxyBody tr', (trs) => trs.map((tr) => tr.className)),
      ['proxy-running', 'proxy-down', 'proxy-running', 'proxy-refused', 'proxy-running']);
    assert.equal(await page.getAttribute('#proxyBody tr:nth-child(1) td.local', 'title'),
      '检查于 2024-05-06T10:21:00+08:00');
    // The check button asks the agent and shows its answer.
    assert.equal(await page.isDisabled('#checkBtn'), false);
    const [checked] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/actions/check')),
      page.click('#checkBtn'),
    ]);
    assert.equal(checked.status(), 200);
  }
  await page.screenshot({ path: path.join(args.out, 'panel.png'), fullPage: true });

  // The actions answer with a snapshot that the page shows at once.
  await page.click('#stopBtn');
  await waitText(page, '#stateBadge', '已停止', 3000);
  await waitText(page, '#statFrpc', '未运行', 3000);
  assert.equal(await page.getAttribute('#stateBadge', 'class'), 'badge gray');
  await page.click('#startBtn');
  await waitText(page, '#stateBadge', '运行中', 3000);
  await waitText(page, '#statFrpc', '运行中', 3000);
  await page.click('#reconnectBtn');
  await waitText(page, '#stateBadge', '连接中', 1500);
  await waitText(page, '#stateBadge', '运行中', 15000);

  // The diagnostics report downloads as a file, and the key typed above is not in it.
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: 60000 }),
    page.click('#diagBtn'),
  ]);
  assert.equal(download.suggestedFilename(), 'zarn-client-diagnostics.txt');
  const report = fs.readFileSync(await download.path(), 'utf8');
  assert.ok(report.startsWith('zarn-client 诊断报告\n'), 'report text: ' + report.slice(0, 200));
  assert.ok(!report.includes('sk_typed_key'), 'the client key shows in the report');
  await waitText(page, '#diagMsg', '诊断报告已下载');

  // The settings button toggles the card.
  await page.click('#editConnBtn');
  assert.equal(await page.locator('#setupCard').isVisible(), true);
  await page.click('#editConnBtn');
  assert.equal(await page.locator('#setupCard').isVisible(), false);

  // Wide: each card heading sits beside its buttons; narrow: above them.
  const headAndButtons = () => page.$$eval('.card-head', (heads) => heads.map((h) => {
    const a = h.querySelector('h2').getBoundingClientRect();
    const b = h.querySelector('.actions').getBoundingClientRect();
    return { headingBottom: a.bottom, headingTop: a.top, buttonsTop: b.top };
  }));
  for (const h of await headAndButtons()) assert.ok(h.buttonsTop < h.headingBottom, 'side by side when wide');
  await page.setViewportSize({ width: 600, height: 1000 });
  for (const h of await headAndButtons()) assert.ok(h.buttonsTop >= h.headingBottom, 'stacked when narrow');
  await page.screenshot({ path: path.join(args.out, 'panel-narrow.png'), fullPage: true });

  assert.deepEqual(problems, []);
  console.log('panel browser test passed; screenshots in ' + path.resolve(args.out));
}

try {
  await main();
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  if (fixture) fixture.child.kill('SIGTERM');
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
