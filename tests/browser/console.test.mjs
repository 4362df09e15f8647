// The devserver's console in a real headless Chromium (Debian's /usr/bin/chromium, driven by
// playwright-core): velarix-devserver and the test agent on loopback, the page opened on the
// control port. Screenshots go to <build>/browser/.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { connectFakeAgent } from './fake_agent.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..');
const BUILD = process.env.VX_BUILD_DIR || path.join(ROOT, 'build');
const SLOWDOWN = Number(process.env.VX_TEST_SLOWDOWN || 1);
const CHROMIUM = process.env.VX_CHROMIUM || '/usr/bin/chromium';
const TOKEN = 'browser-token';
const WAIT = 30000 * SLOWDOWN;
const SHOTS = path.join(BUILD, 'browser');

// A child whose standard output is kept as lines.
function startChild(file, args, env) {
  const child = spawn(file, args, {env, stdio: ['pipe', 'pipe', 'pipe']});
  child.lines = [];
  let rest = '';
  child.stdout.on('data', chunk => {
    const parts = (rest + chunk.toString('utf8')).split('\n');
    rest = parts.pop();
    child.lines.push(...parts);
  });
  child.stderr.on('data', () => {});
  child.exited = new Promise(resolve => child.on('exit', code => resolve(code)));
  return child;
}

async function until(what, predicate, timeout = WAIT) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise(r => setTimeout(r, 100));
  }
}

async function stopChild(child, signal) {
  if (child.exitCode === null && child.signalCode === null) child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), 15000 * SLOWDOWN);
  await child.exited;
  clearTimeout(timer);
}

const HOSTILE_HOST = '<script>window.__pwned = 1</script><img src=x onerror="window.__pwned = 2">';
const HOSTILE_OS = '<b>bold</b> & <i>italic</i>';
const HOSTILE_MOUNT = '<img src=x onerror="window.__pwned = 3">';
const HOSTILE_USER = '<svg onload="window.__pwned = 4"></svg>';

describe('velarix-devserver console', () => {
  let chromium, browser, page, server, agent, fake, dir, base;
  const pageErrors = [];
  const foreignRequests = [];

  before(async () => {
    try {
      ({ chromium } = await import('playwright-core'));
    } catch (e) {
      throw new Error('playwright-core is missing: scripts/bootstrap runs npm ci in tests/browser');
    }
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vx-browser-'));
    fs.mkdirSync(SHOTS, {recursive: true});
    const portsFile = path.join(dir, 'ports.json');
    server = startChild(path.join(BUILD, 'velarix-devserver'),
      ['--port', '0', '--http-port', '0', '--token', TOKEN, '--ports-file', portsFile], process.env);
    const ports = await until('the ports file', () =>
      fs.existsSync(portsFile) && JSON.parse(fs.readFileSync(portsFile, 'utf8')));
    base = `http://127.0.0.1:${ports.http_port}`;
    server.wsPort = ports.ws_port;

    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('VX_')));
    fs.mkdirSync(path.join(dir, 'home'));
    Object.assign(env, {HOME: path.join(dir, 'home'), VX_SERVER_URL: `ws://127.0.0.1:${ports.ws_port}`,
                        VX_AGENT_TOKEN: TOKEN, VX_HEARTBEAT_INTERVAL: '1'});
    agent = startChild(path.join(BUILD, 'tests', 'vx-test-agent'), [], env);

    browser = await chromium.launch({executablePath: CHROMIUM, headless: true});
    page = await browser.newPage({viewport: {width: 1400, height: 1000}});
    page.setDefaultTimeout(WAIT);
    page.on('pageerror', e => pageErrors.push(e.message));
    page.on('request', r => {
      if (!r.url().startsWith(base + '/') && !r.url().startsWith('data:')) foreignRequests.push(r.url());
    });
    await page.goto(base + '/');
  });

  after(async () => {
    if (browser) await browser.close();
    if (fake) fake.close();
    if (agent) await stopChild(agent, 'SIGINT');
    if (server) await stopChild(server, 'SIGTERM');
    if (dir) fs.rmSync(dir, {recursive: true, force: true});
  });

  it('lists the agent as it connects', async () => {
    const row = page.locator('#agents tr[data-conn="1"]');
    await row.locator('.state-connected').waitFor();
    await until('the host name in the list', async () =>
      (await row.locator('.host').textContent()) === os.hostname());
    assert.match(await row.locator('.os').textContent(), /^Linux /);
    assert.equal(await row.locator('td').nth(3).textContent(), '127.0.0.1');
    await until('a heartbeat time in the list', async () =>
      /\d\d:\d\d:\d\d/.test(await row.locator('.last-heartbeat').textContent()));
    await page.screenshot({path: path.join(SHOTS, 'console-agents.png')});
  });

  it('shows the snapshot and charts the heartbeats on the agent page', async () => {
    await page.locator('#agents tr[data-conn="1"] .host').click();
    await page.waitForURL(/#\/agent\/1$/);
    assert.equal(await page.locator('#agent-title').textContent(), os.hostname());
    const snapSection = title => page.locator('#snapshot .snap-section')
      .filter({has: page.locator(`h3:text-is("${title}")`)});
    const system = snapSection('System');
    await system.locator('th', {hasText: 'agent_version'}).waitFor();
    const value = key => system.locator('tr', {has: page.locator(`th:text-is("${key}")`)}).locator('td');
    assert.equal(await value('agent_version').textContent(), '2.17.0');
    assert.equal(await value('hostname').textContent(), os.hostname());
    const disks = snapSection('Disks');
    assert.ok(await disks.locator('th', {hasText: 'mount'}).count() > 0, 'a table of the disks');
    for (const title of ['Hardware', 'Display adapters', 'Protection', 'Users'])
      assert.equal(await page.locator('#snapshot h3', {hasText: title}).count(), 1, title);

    const points = async () => Number(await page.locator('#chart').getAttribute('data-points'));
    const first = await points();
    await until('two more heartbeats in the chart', async () => (await points()) >= first + 2);
    assert.match(await page.locator('#ram-now').textContent(), /^\d+(\.\d+)?%$/);
  });

  // Runs a tool from the form; returns the result box.
  async function runTool(name, params) {
    await page.locator('#tool-name').selectOption(name);
    if (params !== undefined) await page.locator('#tool-params').fill(params);
    const before = await page.locator('#tool-result').getAttribute('data-request-id');
    await page.locator('#tool-run').click();
    await until(`the result of ${name}`, async () => {
      const id = await page.locator('#tool-result').getAttribute('data-request-id');
      return id && id !== before;
    });
    return page.locator('#tool-result');
  }

  it('runs system_info and run_command from the form', async () => {
    await page.locator('#tool-name option').nth(19).waitFor({state: 'attached'});
    assert.equal(await page.locator('#tool-name option').count(), 20);

    const info = await runTool('system_info');
    assert.equal(await info.getAttribute('data-outcome'), 'ok');
    const id = await info.locator('.request-id').textContent();
    assert.match(id, /^dev-\d+$/);
    assert.match(await info.locator('.duration').textContent(), /^\d+(\.\d+)? m?s$/);
    const json = JSON.parse(await info.locator('pre.json-result').textContent());
    assert.equal(json.hostname, os.hostname());
    // The event stream lists the request with its outcome.
    await page.locator(`#tool-log tr[data-request-id="${id}"] .outcome-ok`).waitFor();

    // The schema is shown and a required parameter is in the starting parameters.
    await page.locator('#tool-name').selectOption('run_command');
    await page.locator('#tool-schema code', {hasText: 'command'}).first().waitFor();
    assert.deepEqual(JSON.parse(await page.locator('#tool-params').inputValue()), {command: ''});
    const run = await runTool('run_command', '{"command": "echo console-$((6 * 7))"}');
    assert.equal(await run.getAttribute('data-outcome'), 'ok');
    assert.equal(JSON.parse(await run.locator('pre.json-result').textContent()).stdout, 'console-42');
  });

  it('shows a list of objects in a result as a table', async () => {
    const result = await runTool('list_processes', '{"limit": 3, "sort_by": "name"}');
    const table = result.locator('table.result-table');
    assert.equal(await table.count(), 1);
    assert.equal(await table.locator('thead th').first().textContent(), 'pid');
    assert.equal(await table.locator('tbody tr').count(), 3);
    await page.screenshot({path: path.join(SHOTS, 'console-agent.png'), fullPage: true});
    // Text that is not JSON is refused before anything is sent.
    await page.locator('#tool-params').fill('{"limit": ');
    await page.locator('#tool-run').click();
    assert.match(await page.locator('#tool-status').textContent(), /not JSON/);
    assert.equal(await result.getAttribute('data-request-id'),
                 await page.locator('#tool-log tbody tr').first().getAttribute('data-request-id'));
  });

  it('sends a chat message that the agent logs', async () => {
    await page.locator('#chat-text').fill('hello from the console');
    await page.locator('#chat-send').click();
    await until('the agent logging the chat', () =>
      agent.lines.some(l => l.includes('Chat message from Admin: hello from the console')));
    await page.locator('#chat-log li', {hasText: 'hello from the console'}).waitFor();
  });

  it('renders what an agent sends as text, never as markup', async () => {
    fake = await connectFakeAgent(server.wsPort, TOKEN, [
      {type: 'system_info', data: {hostname: HOSTILE_HOST, os_version: HOSTILE_OS,
        disks: [{mount: HOSTILE_MOUNT, percent: 1.5}], logged_users: [HOSTILE_USER],
        defender: {[HOSTILE_USER]: HOSTILE_HOST}}},
      {type: 'heartbeat', data: {cpu_percent: 5, ram_percent: 'not a number'}},
      {type: 'system_info', data: {ip_public: '203.0.113.9'}},
    ]);
    await page.goto(base + '/#/');
    const row = page.locator('#agents tr[data-conn="2"]');
    await until('the hostile host name in the list', async () =>
      (await row.locator('.host').textContent()) === HOSTILE_HOST);
    assert.equal(await row.locator('.os').textContent(), HOSTILE_OS);

    await page.goto(base + '/#/agent/2');
    await page.locator('#snapshot td', {hasText: HOSTILE_MOUNT}).waitFor();
    assert.equal(await page.locator('#agent-title').textContent(), HOSTILE_HOST);
    assert.equal(await page.locator('#snapshot td', {hasText: HOSTILE_USER}).count(), 1);
    assert.equal(await page.locator('#snapshot th', {hasText: HOSTILE_USER}).count(), 1);
    const markup = ':is(script, img, b, i, svg)';
    assert.equal(await page.locator(`#agents ${markup}, #snapshot ${markup}, .agent-head ${markup}`).count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // The public address came in a later system_info and joins the first snapshot's table.
    const ip = page.locator('#snapshot tr', {has: page.locator('th:text-is("ip_public")')}).locator('td');
    await until('the public address', async () => (await ip.textContent()) === '203.0.113.9');
    await page.screenshot({path: path.join(SHOTS, 'console-hostile.png')});
  });

  it('shows the connection closed when the agent stops', async () => {
    await page.goto(base + '/#/agent/1');
    await page.locator('#agent-state.state-connected').waitFor();
    await stopChild(agent, 'SIGINT');
    await until('the agent page showing the close', async () =>
      (await page.locator('#agent-state').textContent()) === 'closed (1000)');
    assert.equal(await page.locator('#close-conn').isHidden(), true);
    await page.goto(base + '/#/');
    await page.locator('#agents tr[data-conn="1"] .state-closed').waitFor();
    await page.locator('#agents tr[data-conn="2"] .state-connected').waitFor();
  });

  it('closes a connection from its page', async () => {
    await page.goto(base + '/#/agent/2');
    await page.locator('#agent-state.state-connected').waitFor();
    await page.locator('#close-conn').click();
    await until('the closing handshake', async () =>
      (await page.locator('#agent-state').textContent()) === 'closed (1000)');
  });

  it('loaded nothing from outside and raised no script error', () => {
    assert.deepEqual(foreignRequests, []);
    assert.deepEqual(pageErrors, []);
  });
});
