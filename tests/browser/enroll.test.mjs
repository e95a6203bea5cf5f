// End-to-end tests of the web pages: a real `brenlow serve --dev` on a free
// loopback port with a temporary data directory, driven by headless Chromium
// through playwright-core.
//
//   node enroll.test.mjs
//
// Environment:
//   BRENLOW_BINARY   the brenlow executable (required)
//   CHROMIUM         the browser (default /usr/bin/chromium)
//   SCREENSHOT_DIR   where the 1280x800 screenshots go (optional)
//
// Exits with 77 when Chromium cannot be started at all, so that CTest
// reports the test as skipped rather than failed.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const BINARY = process.env.BRENLOW_BINARY;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SCREENSHOT_DIR = process.env.SCREENSHOT_DIR || '';
const ADMIN_TOKEN = 'browser-test-token-' + Math.random().toString(16).slice(2);

// The enrollment page asks for the status every 5 s.
const POLL_MS = 5000;
const DECISION_TIMEOUT = 2 * POLL_MS + 5000;
const STEP_TIMEOUT = 10000;

const TEXT = {
  waiting: 'Waiting for approval...',
  approved: 'Approved!',
  approvedText:
    'This node has been approved. The agent will pick up the configuration automatically.',
  denied: 'Denied',
  deniedText: 'This enrollment was denied by an admin. Please contact your administrator.',
};

if (!BINARY) {
  console.error('BRENLOW_BINARY is not set');
  process.exit(2);
}

const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenlow-browser-'));
const profileDir = path.join(workDir, 'profile');
fs.mkdirSync(profileDir);

// Chromium first: when it cannot start at all, nothing here can be tested.
let context;
try {
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    timeout: 30000,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
} catch (err) {
  console.error(`skipping: Chromium (${CHROMIUM}) could not be started: ${err.message.split('\n')[0]}`);
  fs.rmSync(workDir, { recursive: true, force: true });
  process.exit(77);
}
context.setDefaultTimeout(STEP_TIMEOUT);
// Unexpected dialogs (an injected alert) must never block a test. A test
// that expects a confirmation sets confirmNext, which accepts the next one.
const dialogs = [];
let confirmNext = null;
context.on('page', (p) => {
  p.on('dialog', (d) => {
    dialogs.push(d.message());
    if (confirmNext && d.type() === 'confirm') {
      const asked = confirmNext;
      confirmNext = null;
      asked(d.message());
      d.accept().catch(() => {});
      return;
    }
    d.dismiss().catch(() => {});
  });
});

// ---------------------------------------------------------------------------
// The server

let server;
let serverLog = '';
let base;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function writeConfig() {
  const config = `server:
  admin_token: "${ADMIN_TOKEN}"
districts:
  - name: north
    label: North District
    center_ip: 10.10.0.1
    dashboard: https://north.example.invalid/
    venues:
      - name: hall-a
        label: Hall A
      - name: hall-b
        label: Hall B
  - name: south
    label: South District
    center_ip: 10.20.0.1
`;
  const file = path.join(workDir, 'config.yaml');
  fs.writeFileSync(file, config, { mode: 0o600 });
  return file;
}

async function healthy(url) {
  try {
    const r = await fetch(url + '/api/v1/health');
    return r.ok;
  } catch {
    return false;
  }
}

// Starts the server on a free port; another process may take the port
// between the probe and the bind, so a start that dies is tried again.
async function startServer() {
  const config = writeConfig();
  for (let attempt = 1; attempt <= 3; attempt++) {
    const port = await freePort();
    const url = `http://127.0.0.1:${port}`;
    const child = spawn(
      BINARY,
      ['serve', '--dev', '--listen', `127.0.0.1:${port}`, '--config', config],
      { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, HOME: workDir } },
    );
    let exited = false;
    child.on('exit', (code, signal) => {
      exited = true;
      serverLog += `[exited: ${signal || code}]\n`;
    });
    child.on('error', (err) => {
      exited = true;
      serverLog += `[${err.message}]\n`;
    });
    child.stdout.on('data', (d) => (serverLog += d));
    child.stderr.on('data', (d) => (serverLog += d));
    const deadline = Date.now() + 10000;
    while (!exited && Date.now() < deadline) {
      if (await healthy(url)) {
        server = child;
        base = url;
        return;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    child.kill('SIGKILL');
    serverLog += `\n[start attempt ${attempt} on port ${port} failed]\n`;
  }
  throw new Error('brenlow serve did not become healthy:\n' + serverLog);
}

// A run cut short (a time limit, Ctrl-C) must not leave the server behind.
function killServer() {
  if (server && server.exitCode === null && server.signalCode === null) {
    server.kill('SIGKILL');
  }
}
process.on('exit', killServer);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    killServer();
    fs.rmSync(workDir, { recursive: true, force: true });
    process.exit(1);
  });
}

async function apiNodes() {
  const r = await fetch(base + '/api/v1/nodes', {
    headers: { Authorization: `Bearer ${ADMIN_TOKEN}` },
  });
  assert.equal(r.status, 200);
  return r.json();
}

before(async () => {
  await startServer();
});

after(async () => {
  await context.close().catch(() => {});
  if (server) {
    const gone = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    const t = setTimeout(() => server.kill('SIGKILL'), 5000);
    await gone;
    clearTimeout(t);
  }
  fs.rmSync(workDir, { recursive: true, force: true });
});

// ---------------------------------------------------------------------------
// Helpers for the pages

let counter = 0;
function uniqueName(prefix) {
  counter += 1;
  return `${prefix}-${process.pid}-${counter}`;
}

// Opens /enroll in a new page and records its status requests.
async function openEnroll() {
  const page = await context.newPage();
  const statusRequests = [];
  page.on('request', (req) => {
    if (/\/api\/v1\/enroll\/[^/]+\/status$/.test(new URL(req.url()).pathname)) {
      statusRequests.push(Date.now());
    }
  });
  await page.goto(base + '/enroll');
  return { page, statusRequests };
}

async function fillEnroll(page, { name, ip, district, venue, hostname }) {
  await page.fill('#name', name);
  if (hostname !== undefined) await page.fill('#hostname', hostname);
  await page.fill('#ip', ip);
  await page.selectOption('#district', district);
  if (venue !== undefined) await page.selectOption('#venue', venue);
}

async function submitAndWait(page) {
  await page.click('#submit-btn');
  await assertStatusTitle(page, TEXT.waiting, STEP_TIMEOUT);
}

async function assertStatusTitle(page, text, timeout) {
  await page.waitForFunction(
    (t) => {
      const el = document.getElementById('status-title');
      const area = document.getElementById('status-area');
      return el && area && area.style.display === 'block' && el.textContent.trim() === t;
    },
    text,
    { timeout },
  );
}

let adminPage;

// Signs in on a page of its own (once), and returns it on /admin.
async function admin() {
  if (!adminPage || adminPage.isClosed()) {
    adminPage = await context.newPage();
  }
  await adminPage.goto(base + '/admin');
  if (new URL(adminPage.url()).pathname === '/login') {
    await adminPage.fill('#token', ADMIN_TOKEN);
    await Promise.all([
      adminPage.waitForURL((u) => u.pathname === '/admin'),
      adminPage.click('button[type=submit]:has-text("Sign In")'),
    ]);
  }
  assert.equal(new URL(adminPage.url()).pathname, '/admin');
  return adminPage;
}

function nodeRow(page, name) {
  return page.locator('tbody tr').filter({
    has: page.locator('td:first-child a').getByText(name, { exact: true }),
  });
}

async function decide(name, action) {
  const page = await admin();
  const row = nodeRow(page, name);
  await row.waitFor();
  assert.match(await row.locator('.badge, span').first().textContent(), /pending/i);
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/admin'),
    row.getByRole('button', { name: action, exact: true }).click(),
  ]);
  const expected = action === 'Approve' ? /approved/i : /denied/i;
  assert.match(await nodeRow(page, name).locator('span').first().textContent(), expected);
}

// ---------------------------------------------------------------------------
// The tests

test('enroll, approve from the dashboard, and the page stops polling', { timeout: 45000 }, async () => {
  const name = uniqueName('story-approve');
  const { page, statusRequests } = await openEnroll();
  await fillEnroll(page, { name, ip: '10.0.1.10', district: 'north', venue: 'hall-b' });
  const submitted = Date.now();
  await submitAndWait(page);
  assert.equal(
    (await page.textContent('#status-text')).trim(),
    'Your enrollment has been submitted. An admin will review it shortly.',
  );
  assert.equal(await page.isVisible('#enroll-form'), false);

  await decide(name, 'Approve');

  await assertStatusTitle(page, TEXT.approved, DECISION_TIMEOUT);
  const decidedAfter = Date.now() - submitted;
  assert.equal((await page.textContent('#status-text')).trim(), TEXT.approvedText);
  assert.ok(await page.$eval('#status-area', (e) => e.classList.contains('success')));
  assert.equal(await page.locator('#status-title .spinner').count(), 0);
  assert.ok(statusRequests.length >= 1, 'the page asked for the status');
  // The first status request comes one interval after the enrollment.
  assert.ok(statusRequests[0] - submitted >= POLL_MS - 1000,
    `first poll ${statusRequests[0] - submitted} ms after submitting`);

  // One more interval and a bit: no status request may follow the decision.
  const seen = statusRequests.length;
  await page.waitForTimeout(POLL_MS + 1500);
  assert.equal(statusRequests.length, seen, 'no status request after "Approved!"');
  assert.equal(await page.textContent('#status-title'), TEXT.approved);

  if (SCREENSHOT_DIR) {
    fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, 'enroll-approved.png') });
  }

  const node = (await apiNodes()).find((n) => n.name === name);
  assert.equal(node.status, 'approved');
  assert.equal(node.district, 'north');
  assert.equal(node.venue, 'hall-b');
  console.log(`# approved shown ${decidedAfter} ms after submitting`);
  await page.close();
});

test('enroll and deny from the dashboard', { timeout: 40000 }, async () => {
  const name = uniqueName('story-deny');
  const { page, statusRequests } = await openEnroll();
  await fillEnroll(page, { name, ip: '10.0.1.11', district: 'north', venue: 'hall-a' });
  await submitAndWait(page);

  // The operator and the administrator see the same verification code.
  const line = (await page.textContent('#status-code')).trim();
  const shown = line.match(
    /^Verification code ([0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}): the administrator sees the same code$/);
  assert.ok(shown, `verification code line: ${line}`);
  const adminP = await admin();
  const id = (await apiNodes()).find((n) => n.name === name).id;
  await adminP.goto(`${base}/admin/nodes/${id}`);
  const onDetail = await adminP.locator('.detail-label', { hasText: 'Verification code' })
    .locator('xpath=following-sibling::div[1]').textContent();
  assert.equal(onDetail.trim(), shown[1]);

  await decide(name, 'Deny');

  await assertStatusTitle(page, TEXT.denied, DECISION_TIMEOUT);
  assert.equal((await page.textContent('#status-text')).trim(), TEXT.deniedText);
  assert.equal(await page.$eval('#status-area', (e) => e.classList.contains('success')), false);
  const seen = statusRequests.length;
  await page.waitForTimeout(POLL_MS + 1000);
  assert.equal(statusRequests.length, seen, 'no status request after "Denied"');
  await page.close();
});

test('a second enrollment of a pending name is refused and the form keeps its values', { timeout: 30000 }, async () => {
  const name = uniqueName('dup');
  const first = await openEnroll();
  await fillEnroll(first.page, { name, ip: '10.0.2.1', district: 'north', venue: 'hall-a' });
  await submitAndWait(first.page);
  await first.page.close();

  const { page } = await openEnroll();
  await fillEnroll(page, {
    name, ip: '10.0.2.2', district: 'north', venue: 'hall-b', hostname: 'dup.local',
  });
  const [resp] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/v1/enroll') && r.request().method() === 'POST'),
    page.click('#submit-btn'),
  ]);
  assert.equal(resp.status(), 409);
  const body = await resp.json();
  await page.waitForSelector('#error-msg', { state: 'visible' });
  assert.equal(await page.textContent('#error-msg'), body.error);
  assert.match(body.error, /pending enrollment already exists/);
  assert.ok(body.error.includes(name));

  assert.equal(await page.inputValue('#name'), name);
  assert.equal(await page.inputValue('#hostname'), 'dup.local');
  assert.equal(await page.inputValue('#ip'), '10.0.2.2');
  assert.equal(await page.inputValue('#district'), 'north');
  assert.equal(await page.inputValue('#venue'), 'hall-b');
  assert.equal(await page.isEnabled('#submit-btn'), true);
  assert.equal((await page.textContent('#submit-btn')).trim(), 'Submit Enrollment');
  assert.equal(await page.isVisible('#status-area'), false);
  assert.equal(await page.isVisible('#enroll-form'), true);
  await page.close();
});

test('the venue list follows the district, and a district without venues submits', { timeout: 30000 }, async () => {
  const { page } = await openEnroll();
  const options = (sel) =>
    page.$$eval(`${sel} option`, (os) => os.map((o) => [o.value, o.textContent]));

  assert.deepEqual(await options('#district'), [
    ['', 'Select a district...'],
    ['north', 'North District'],
    ['south', 'South District'],
  ]);
  assert.deepEqual(await options('#venue'), [['', 'Select a district first...']]);

  await page.selectOption('#district', 'north');
  assert.deepEqual(await options('#venue'), [
    ['', 'Select a venue...'],
    ['hall-a', 'Hall A'],
    ['hall-b', 'Hall B'],
  ]);
  assert.equal(await page.$eval('#venue', (e) => e.required), true);

  await page.selectOption('#district', 'south');
  assert.deepEqual(await options('#venue'), [['', 'Select a venue...']]);

  await page.selectOption('#district', 'north');
  await page.selectOption('#district', '');
  assert.deepEqual(await options('#venue'), [['', 'Select a venue...']]);

  const name = uniqueName('no-venue');
  await fillEnroll(page, { name, ip: '10.0.3.1', district: 'south' });
  assert.equal(await page.inputValue('#venue'), '');
  await submitAndWait(page);
  const node = (await apiNodes()).find((n) => n.name === name);
  assert.equal(node.district, 'south');
  assert.equal(node.venue, '');
  await page.close();
});

test('GPU and operating system are detected and sent', { timeout: 30000 }, async () => {
  const { page } = await openEnroll();
  const gpu = await page.inputValue('#gpu');
  assert.match(gpu, /SwiftShader/i, `GPU Model is "${gpu}"`);
  assert.equal(await page.inputValue('#os'), 'Linux');

  const name = uniqueName('gpu');
  await fillEnroll(page, { name, ip: '10.0.4.1', district: 'north', venue: 'hall-a' });
  await submitAndWait(page);
  const node = (await apiNodes()).find((n) => n.name === name);
  assert.equal(node.gpu, gpu);
  assert.equal(node.os, 'Linux');
  await page.close();
});

test('a node name with markup is shown as text', { timeout: 30000 }, async () => {
  const raw = `<img src=x onerror=alert(1)> ${uniqueName('xss')}`;
  const { page } = await openEnroll();
  await fillEnroll(page, { name: raw, ip: '10.0.5.1', district: 'north', venue: 'hall-a' });
  await submitAndWait(page);
  await page.close();

  const before = dialogs.length;
  const adminP = await admin();
  const strayRequests = [];
  const onRequest = (req) => {
    if (new URL(req.url()).pathname.endsWith('/x')) strayRequests.push(req.url());
  };
  adminP.on('request', onRequest);
  await adminP.reload();
  const link = nodeRow(adminP, raw).locator('td:first-child a');
  assert.equal(await link.textContent(), raw);
  assert.equal(await adminP.locator('tbody img').count(), 0);

  const id = (await apiNodes()).find((n) => n.name === raw).id;
  await adminP.goto(`${base}/admin/nodes/${id}`);
  assert.equal(await adminP.textContent('h2.node-title'), raw);
  assert.equal(await adminP.locator('main img').count(), 0);

  await adminP.waitForTimeout(300);
  adminP.off('request', onRequest);
  assert.equal(dialogs.length, before, `dialogs: ${dialogs.join(', ')}`);
  assert.deepEqual(strayRequests, []);
});

test('a page on another origin cannot use the signed-in admin to approve', { timeout: 30000 }, async () => {
  const name = uniqueName('cross-site');
  const enrolled = await fetch(base + '/api/v1/enroll', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, ip: '10.0.9.9', district: 'north' }),
  });
  assert.equal(enrolled.status, 201);
  const { id } = await enrolled.json();
  await admin();

  // Another port on the same host is the same site to the browser, so the
  // SameSite=Lax session cookie goes along with the form it submits.
  const action = `${base}/admin/nodes/${encodeURIComponent(id)}/approve`;
  const attacker = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!DOCTYPE html><form id="f" method="post" action="${action}"></form>` +
      `<script>document.getElementById('f').submit();</script>`);
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
  const page = await context.newPage();
  try {
    const submitted = page.waitForResponse((r) => r.url() === action);
    await page.goto(`http://127.0.0.1:${attacker.address().port}/`);
    const reply = await submitted;
    const sent = await reply.request().allHeaders();
    assert.match(sent.cookie || '', /admin_session=/, 'the browser sent the session cookie');
    assert.equal(reply.status(), 403);
    assert.equal((await reply.text()).trim(), 'cross-site request refused');
  } finally {
    await page.close();
    attacker.close();
  }
  const node = (await apiNodes()).find((n) => n.id === id);
  assert.equal(node.status, 'pending');
  // The dashboard's own form still decides.
  await decide(name, 'Approve');
});

test('approve all pending decides the nodes the page showed, not one enrolled after it', { timeout: 30000 }, async () => {
  async function enroll(name) {
    const r = await fetch(base + '/api/v1/enroll', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, ip: '10.0.9.9', district: 'north', venue: 'hall-a' }),
    });
    assert.equal(r.status, 201);
  }
  const shown = [uniqueName('bulk-a'), uniqueName('bulk-b')];
  for (const name of shown) await enroll(name);
  const page = await admin();
  // Held here, the page's long-poll never tells it of the late node: the
  // page stays as it was rendered, as one whose update is still on its way.
  await page.route('**/admin/events*', () => {});
  await page.reload();
  const pending = (await apiNodes()).filter((n) => n.status === 'pending').length;
  assert.ok(pending >= 2);
  const late = uniqueName('bulk-late');
  await enroll(late);

  let asked = '';
  confirmNext = (message) => {
    asked = message;
  };
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/admin'),
    page.getByRole('button', { name: `Approve all pending (${pending})`, exact: true }).click(),
  ]);
  assert.equal(asked, `Approve all ${pending} pending nodes shown?`);
  assert.equal((await page.textContent('.notice')).trim(), `Approved ${pending} nodes.`);
  const nodes = await apiNodes();
  for (const name of shown) {
    assert.equal(nodes.find((n) => n.name === name).status, 'approved', name);
  }
  assert.equal(nodes.find((n) => n.name === late).status, 'pending');
  // The notice is shown once; the late node is offered on its own now.
  await page.reload();
  assert.equal(await page.locator('.notice').count(), 0);
  await page.getByRole('button', { name: 'Approve all pending (1)', exact: true }).waitFor();
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await page.reload();
});

// The dashboard promises to show a change within two seconds; the rest is
// slack for a loaded machine.
const LIVE_TIMEOUT = 5000;

test('the dashboard shows enrollments and decisions made elsewhere without a reload', { timeout: 40000 }, async () => {
  const page = await admin();
  // A reload would start a new window object and lose this.
  await page.evaluate(() => {
    window.notReloaded = true;
  });
  const totalShown = async () => Number((await page.locator('.stat-value').first().textContent()).trim());
  const before = await totalShown();
  const name = uniqueName('live');
  const r = await fetch(base + '/api/v1/enroll', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, ip: '10.0.7.7', district: 'south' }),
  });
  assert.equal(r.status, 201);
  const enrolledAt = Date.now();
  const row = nodeRow(page, name);
  await row.waitFor({ timeout: LIVE_TIMEOUT });
  console.log(`# enrolled row shown ${Date.now() - enrolledAt} ms after the enrollment's reply`);
  assert.match(await row.locator('span.badge').textContent(), /pending/i);
  assert.equal(await totalShown(), before + 1);
  assert.equal(await page.evaluate(() => window.notReloaded), true, 'the page was not reloaded');

  // Another tab approves it; the first one follows.
  const other = await context.newPage();
  await other.goto(base + '/admin');
  await Promise.all([
    other.waitForURL((u) => u.pathname === '/admin'),
    nodeRow(other, name).getByRole('button', { name: 'Approve', exact: true }).click(),
  ]);
  const approvedAt = Date.now();
  await nodeRow(page, name)
    .locator('span.badge', { hasText: /approved/i })
    .waitFor({ timeout: LIVE_TIMEOUT });
  console.log(`# approval shown ${Date.now() - approvedAt} ms after the other tab's approval`);
  // Closing a tab whose long-poll is held can take until the poll's answer
  // on a busy machine; the test does not wait for it.
  other.close().catch(() => {});
  assert.equal(await nodeRow(page, name).getByRole('button', { name: 'Approve' }).count(), 0);
  assert.equal(await page.evaluate(() => window.notReloaded), true, 'the page was not reloaded');
});

test('a dashboard whose session is gone stops asking and keeps what it shows', { timeout: 40000 }, async () => {
  const page = await admin();
  const asked = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/admin/events') asked.push(Date.now());
  });
  // Signed out behind the page's back (another tab, an expired cookie).
  await context.clearCookies();
  const name = uniqueName('unseen');
  const r = await fetch(base + '/api/v1/enroll', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, ip: '10.0.7.8', district: 'south' }),
  });
  assert.equal(r.status, 201);
  // The held poll is answered; the page's next request is refused, and that
  // ends its loop: a page that only paused would have asked again by now.
  const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
  await sleep(LIVE_TIMEOUT);
  assert.ok(asked.length <= 1, `asked ${asked.length} times after the sign-out`);
  const after = asked.length;
  await sleep(2000);
  assert.equal(asked.length, after, 'no more polls once refused');
  assert.equal(new URL(page.url()).pathname, '/admin');
  assert.equal(await nodeRow(page, name).count(), 0);
});

// Records what the page's Content-Security-Policy refuses, from before the
// page's own scripts run: the securitypolicyviolation events of the current
// document, and the console lines Chromium writes for every refusal.
async function watchPolicy(page) {
  await page.addInitScript(() => {
    window.policyViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.policyViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const logged = [];
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) logged.push(m.text());
  });
  return async () => [...(await page.evaluate(() => window.policyViolations || [])), ...logged];
}

function assertScriptsConfined(response) {
  const policy = response.headers()['content-security-policy'] || '';
  const scripts = policy.split(';').map((d) => d.trim()).find((d) => d.startsWith('script-src'));
  assert.equal(scripts, "script-src 'self'", policy);
  assert.match(policy, /frame-ancestors 'none'/);
}

test('the enrollment page works under its Content-Security-Policy', { timeout: 40000 }, async () => {
  const page = await context.newPage();
  const violations = await watchPolicy(page);
  assertScriptsConfined(await page.goto(base + '/enroll'));
  // The script ran: the WebGL probe and the user agent filled the fields.
  assert.match(await page.inputValue('#gpu'), /\S/);
  assert.equal(await page.inputValue('#os'), 'Linux');
  const name = uniqueName('policy-enroll');
  await fillEnroll(page, { name, ip: '10.0.6.1', district: 'north', venue: 'hall-a' });
  await submitAndWait(page);
  const { id } = (await apiNodes()).find((n) => n.name === name);
  const approved = await fetch(`${base}/api/v1/nodes/${encodeURIComponent(id)}/approve`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${ADMIN_TOKEN}` },
  });
  assert.equal(approved.status, 200);
  await assertStatusTitle(page, TEXT.approved, DECISION_TIMEOUT);
  assert.deepEqual(await violations(), []);

  // The watch itself works: code injected into the page is refused.
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.injected = true;';
    document.body.appendChild(s);
  });
  await page.waitForFunction(() => window.policyViolations.length > 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.match((await violations())[0], /^script-src/);
  await page.close();
});

test('the dashboard works under its Content-Security-Policy and asks before it deletes', { timeout: 40000 }, async () => {
  await admin();
  const page = await context.newPage();
  const violations = await watchPolicy(page);
  assertScriptsConfined(await page.goto(base + '/admin'));
  assert.equal(new URL(page.url()).pathname, '/admin');

  // The long-poll brings a node enrolled elsewhere.
  const name = uniqueName('policy-delete');
  const r = await fetch(base + '/api/v1/enroll', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, ip: '10.0.6.2', district: 'south' }),
  });
  assert.equal(r.status, 201);
  const row = nodeRow(page, name);
  await row.waitFor({ timeout: LIVE_TIMEOUT });

  // Declined, nothing is sent; confirmed, the node goes.
  const asked = dialogs.length;
  await row.getByRole('button', { name: 'Delete', exact: true }).click();
  await page.waitForTimeout(500);
  assert.deepEqual(dialogs.slice(asked), ['Remove this node?']);
  assert.ok((await apiNodes()).some((n) => n.name === name), 'declined: the node stays');
  let question = '';
  confirmNext = (message) => {
    question = message;
  };
  const [sent] = await Promise.all([
    page.waitForRequest((req) => req.method() === 'POST' && req.url().endsWith('/delete')),
    row.getByRole('button', { name: 'Delete', exact: true }).click(),
  ]);
  assert.equal((await sent.response()).status(), 303);
  await page.waitForURL((u) => u.pathname === '/admin');
  assert.equal(question, 'Remove this node?');
  assert.equal((await apiNodes()).some((n) => n.name === name), false, 'confirmed: the node is gone');
  await nodeRow(page, name).waitFor({ state: 'detached' });
  assert.deepEqual(await violations(), []);
  await page.close();
});

test('screenshots of the pages', { timeout: 30000, skip: !SCREENSHOT_DIR }, async () => {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const shot = async (page, file) => {
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, file) });
  };

  const login = await context.newPage();
  // A fresh page of the signed-in browser would skip the login page, so
  // take it from the failed sign-in, which shows the error box too.
  await login.goto(base + '/enroll');
  await login.evaluate(() => {
    const f = document.createElement('form');
    f.method = 'POST';
    f.action = '/login';
    const i = document.createElement('input');
    i.name = 'token';
    i.value = 'wrong';
    f.appendChild(i);
    document.body.appendChild(f);
    f.submit();
  });
  await login.waitForSelector('.error-box');
  await shot(login, 'login-error.png');
  await login.close();

  const adminP = await admin();
  // A few more nodes so the table has some body.
  for (const [n, ip, d, v] of [
    ['tessary-body-101', '10.0.1.101', 'north', 'hall-a'],
    ['tessary-body-102', '10.0.1.102', 'north', 'hall-b'],
    ['tessary-body-201', '10.0.2.201', 'south', ''],
  ]) {
    const r = await fetch(base + '/api/v1/enroll', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        name: n, hostname: `${n}.local`, ip, district: d, venue: v,
        gpu: 'NVIDIA GeForce RTX 4090', os: 'Ubuntu 24.04',
      }),
    });
    assert.equal(r.status, 201);
  }
  await adminP.reload();
  await shot(adminP, 'admin.png');
  await adminP.screenshot({ path: path.join(SCREENSHOT_DIR, 'admin-full.png'), fullPage: true });

  const id = (await apiNodes()).find((n) => n.name === 'tessary-body-101').id;
  await adminP.goto(`${base}/admin/nodes/${id}`);
  await shot(adminP, 'node-detail.png');

  const { page } = await openEnroll();
  await shot(page, 'enroll.png');
  await page.selectOption('#district', 'north');
  await page.fill('#name', 'tessary-body-101');
  await page.fill('#ip', '10.0.1.101');
  await page.selectOption('#venue', 'hall-a');
  await page.click('#submit-btn');
  await page.waitForSelector('#error-msg', { state: 'visible' });
  await shot(page, 'enroll-error.png');
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, 'enroll-error-full.png'), fullPage: true });
  await page.fill('#name', 'tessary-body-301');
  await submitAndWait(page);
  await shot(page, 'enroll-waiting.png');
  await page.close();
});

test('logout leads to the login page, and /admin then asks to sign in', { timeout: 30000 }, async () => {
  const page = await admin();
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/login'),
    page.getByRole('button', { name: 'Logout', exact: true }).click(),
  ]);
  assert.equal(await page.textContent('h2'), 'Admin Login');
  if (SCREENSHOT_DIR) {
    fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, 'login.png') });
  }
  const cookies = await context.cookies(base);
  assert.equal(cookies.filter((c) => c.name === 'admin_session' && c.value).length, 0);

  await page.goto(base + '/admin');
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await page.isVisible('#token'), true);
  await page.close();
});
