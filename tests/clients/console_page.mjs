// Drives the console page in the system's headless Chromium and prints, as
// one JSON object, what it saw.
//
//   node console_page.mjs <page-url> <scenario>
//
// Scenarios:
//   "chat"     sends "hello", stops the turn once text has streamed in, reloads
//              the page and opens the Monitor tab for 2.5 s -> {"reply", "status",
//              "stored", "recents", "afterReload", "badge", "hintShown", "metricsGaps" (ms between polls)}
//   "tools"    attaches a picture and asks for two images, then goes on with a
//              picture on the vision model "seer" -> {"images", "downloads",
//              "chatBodies", "visionBody", "stored", "markupElements", "injected",
//              "replyText", "hintShown", "modelCells", "tableImages"}
//   "key"      loads the page and waits for its first polls -> {"authorizations",
//              "modelCount"}
//   "follow"   sends 12 messages, then a 13th whose reply the reader scrolls up
//              from as soon as its first text shows -> {"after12": look, "scrolledUp": look},
//              a look being {"scrollTop", "newestInView", "messages"}
//   "media"    on a server without a chat model: sends "a fox" to the model the
//              page chose, then "a song" to the music model, then a picture to
//              the 3D model -> {"button", "images", "imageBody", "musicError",
//              "meshBody", "meshLinks", "stored"}
//   "failed-music"  asks the chat model for a song it makes with a tool whose job
//              fails -> {"shownErrors" (the transcript's error lines), "toolResult"}
//   "budget"   sends "hi" -> {"system", "tools"}: the first chat request's system
//              message and tools, read as the request leaves
//   "phone" and "desktop"  at 390 × 844 and at 1280 × 800, with one stored
//              conversation: whether the sidebar is shown on load, after the
//              show button, after choosing the stored conversation, and after
//              New chat -> {"sidebar": [4 booleans], "showButton": [4 booleans],
//              "sidebarWidth" (px, when shown), "opened" (the transcript's text)}
// Every scenario also reports "errors": script errors of the page.
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

const [url, scenario] = process.argv.slice(2);
const onePixelPng = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
});
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
// Chromium now and then swaps a page's frame while it loads, and puppeteer
// then fails the navigation with its frame "detached" (an upstream fault,
// seen on a loaded machine): such a navigation is made once more.
const navigate = async (go) => {
  try {
    return await go();
  } catch (e) {
    if (!/frame was detached/i.test(String(e && e.message))) throw e;
    return go();
  }
};

try {
  const page = await browser.newPage();
  const errors = [];
  const requests = [];
  page.on('pageerror', (e) => errors.push(String(e.message || e)));
  page.on('request', (r) => requests.push({ url: r.url(), method: r.method(), headers: r.headers(), body: r.postData() || null, at: Date.now() }));

  // The turn has ended when Send is shown again and no waiting indicator is left.
  const turnEnded = () => page.waitForFunction(
    () => !document.getElementById('send').hidden && !document.querySelector('.waiting') &&
      document.querySelectorAll('.msg.assistant').length > 0,
    { timeout: 15000 });
  const ask = async (text) => {
    await page.waitForFunction(() => document.getElementById('model-button').textContent !== 'no model', { timeout: 10000 });
    await page.type('#input', text);
    await page.keyboard.press('Enter');
    await turnEnded();
  };

  const result = {};
  // Every scenario but "phone" runs on a wide screen (the default 800 px is a narrow one).
  await page.setViewport(scenario === 'phone' ? { width: 390, height: 844, isMobile: true, hasTouch: true } : { width: 1280, height: 800 });
  if (scenario === 'phone' || scenario === 'desktop') {
    await page.evaluateOnNewDocument(() => localStorage.setItem('vantor.chats', JSON.stringify([
      { id: 'c1', title: 'earlier', updated: 1, turns: [{ role: 'user', content: 'earlier' }, { role: 'assistant', content: 'answer' }] }])));
  }
  await navigate(() => page.goto(url, { waitUntil: 'load' }));

  if (scenario === 'chat') {
    // The tiny model's random weights would write until its context is full: stop once text arrived.
    await page.waitForFunction(() => document.getElementById('model-button').textContent !== 'no model', { timeout: 10000 });
    await page.type('#input', 'hello');
    await page.keyboard.press('Enter');
    // Visible text: the random model may begin with control characters or
    // spaces, which the rendering after Stop does not show. Stop is pressed
    // in the same look at the page: the tiny model writes fast, and a click
    // sent after a round trip to the browser could find its turn over.
    await page.waitForFunction(() => {
      const text = document.querySelector('.msg.assistant .text');
      if (!text || text.textContent.replace(/[\x00-\x20]/g, '').length === 0) return false;
      document.getElementById('stop').click();
      return true;
    }, { timeout: 45000, polling: 'mutation' });
    await turnEnded();
    result.reply = await page.$eval('.msg.assistant .text', (e) => e.textContent);
    result.status = await page.$eval('#status', (e) => e.textContent);
    result.stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vantor.chats')));
    await navigate(() => page.reload({ waitUntil: 'load' }));
    await sleep(300);
    result.recents = await page.$$eval('#recents li span:first-child', (l) => l.map((e) => e.textContent));
    await page.click('#recents li');
    result.afterReload = await page.$$eval('#transcripts .msg', (l) => l.map((e) => e.textContent));
    const before = requests.length;
    await navigate(() => page.goto(url.replace(/#.*$/, '') + '#monitor', { waitUntil: 'load' }));
    await sleep(2500);
    const polls = requests.slice(before).filter((r) => r.url.endsWith('/metrics.json')).map((r) => r.at);
    result.metricsGaps = polls.slice(1).map((t, i) => t - polls[i]);
    result.badge = await page.$eval('#metrics-badge', (e) => e.textContent).catch(() => null);
    result.hintShown = await page.$eval('#metrics-hint', (e) => !e.hidden);
    result.monitorShown = await page.$eval('#tab-monitor', (e) => !e.hidden);
  } else if (scenario === 'tools') {
    const picture = join(mkdtempSync(join(tmpdir(), 'console-')), 'dot.png');
    writeFileSync(picture, onePixelPng);
    const input = await page.$('#file');
    await input.uploadFile(picture);
    await page.waitForSelector('#thumbs img');
    await ask('draw two cats');
    result.images = await page.$$eval('.msg.assistant .media img', (l) => l.length);
    result.downloads = await page.$$eval('.msg.assistant a[download]', (l) => l.map((a) => [a.textContent, a.getAttribute('download')]));
    result.chatBodies = requests.filter((r) => r.url.endsWith('/v1/chat/completions')).map((r) => JSON.parse(r.body));
    result.markupElements = await page.$$eval('.msg.assistant .md img, .msg.assistant .md script', (l) => l.length);
    result.injected = await page.evaluate(() => window.__injected || null);
    result.replyText = await page.$eval('.msg.assistant .md', (e) => e.textContent);
    // The same conversation continues on the vision model, which gets the picture.
    await page.click('#model-button');
    await page.evaluate(() => [...document.querySelectorAll('#model-menu .item')].find((e) => e.textContent.includes('seer')).click());
    await input.uploadFile(picture);
    await page.waitForSelector('#thumbs img');
    const before = requests.length;
    await page.type('#input', 'look');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('send').hidden && document.querySelectorAll('.msg.assistant').length > 1, { timeout: 15000 });
    result.visionBody = JSON.parse(requests.slice(before).find((r) => r.url.endsWith('/v1/chat/completions')).body);
    result.stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vantor.chats')));
    await page.click('#nav-monitor');
    result.hintShown = await page.$eval('#metrics-hint', (e) => !e.hidden);
    result.modelCells = await page.$$eval('#model-table tbody td:first-child', (l) => l.map((e) => e.textContent));
    result.tableImages = await page.$$eval('#model-table img', (l) => l.length);
  } else if (scenario === 'follow') {
    // Where the reader is: the newest message counts as in view when its end is inside the transcript box.
    const look = () => page.evaluate(() => {
      const box = document.getElementById('transcripts');
      const all = box.querySelectorAll('.msg');
      const newest = all[all.length - 1].getBoundingClientRect();
      const shown = box.getBoundingClientRect();
      return { scrollTop: box.scrollTop, newestInView: newest.bottom <= shown.bottom + 1 && newest.bottom > shown.top, messages: all.length };
    });
    for (let i = 1; i <= 12; i++) await ask('message ' + i);
    result.after12 = await look();
    // Scrolled up in the same look at the page that sees the reply's first text, before the rest streams in.
    await page.type('#input', 'message 13');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => {
      const texts = document.querySelectorAll('.msg.assistant .text');
      if (texts.length < 13 || !texts[12].textContent) return false;
      document.getElementById('transcripts').scrollTop = 0;
      return true;
    }, { timeout: 15000, polling: 'mutation' });
    await turnEnded();
    await sleep(100);
    result.scrolledUp = await look();
  } else if (scenario === 'media') {
    const picture = join(mkdtempSync(join(tmpdir(), 'console-')), 'dot.png');
    writeFileSync(picture, onePixelPng);
    const send = async (text, ended) => {
      await page.type('#input', text);
      await page.keyboard.press('Enter');
      await page.waitForFunction(ended, { timeout: 15000 });
      await page.waitForFunction(() => !document.getElementById('send').hidden, { timeout: 15000 });
    };
    const choose = async (id) => {
      await page.click('#model-button');
      await page.evaluate((want) => [...document.querySelectorAll('#model-menu .item')].find((e) => e.textContent.includes(want)).click(), id);
    };
    const bodyOf = (path) => { const r = requests.filter((q) => q.url.endsWith(path)).pop(); return r ? JSON.parse(r.body) : null; };
    await page.waitForFunction(() => document.getElementById('model-button').textContent !== 'no model', { timeout: 10000 });
    result.button = await page.$eval('#model-button', (e) => e.textContent);
    await send('a fox', () => document.querySelectorAll('.msg.assistant .media img').length === 1);
    result.images = await page.$$eval('.msg.assistant .media img', (l) => l.length);
    result.imageBody = bodyOf('/v1/images/generations');
    await choose('song');
    await send('a song', () => document.querySelector('.msg.assistant .error'));
    result.musicError = await page.$eval('.msg.assistant .error', (e) => e.textContent);
    await choose('shape');
    const input = await page.$('#file');
    await input.uploadFile(picture);
    await page.waitForSelector('#thumbs img');
    await send('make it solid', () => document.querySelector('.msg.assistant a[download="vantor.glb"]'));
    result.meshBody = bodyOf('/v1/3d/generations');
    result.meshLinks = await page.$$eval('.msg.assistant a[download$=".glb"]', (l) => l.map((a) => a.textContent));
    result.stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vantor.chats')));
  } else if (scenario === 'failed-music') {
    await ask('sing me something');
    result.shownErrors = await page.$$eval('.msg.assistant .error', (l) => l.map((e) => e.textContent));
    const bodies = requests.filter((r) => r.url.endsWith('/v1/chat/completions')).map((r) => JSON.parse(r.body));
    const tool = bodies.length > 1 ? bodies[1].messages.find((m) => m.role === 'tool') : null;
    result.toolResult = tool ? tool.content : null;
  } else if (scenario === 'budget') {
    // Only the request matters: the page is closed before the (random) reply is read.
    await page.waitForFunction(() => document.getElementById('model-button').textContent !== 'no model', { timeout: 10000 });
    await page.type('#input', 'hi');
    await page.keyboard.press('Enter');
    const sent = () => requests.find((r) => r.url.endsWith('/v1/chat/completions'));
    for (let waited = 0; !sent() && waited < 10000; waited += 50) await sleep(50);
    const body = JSON.parse(sent().body);
    result.system = body.messages[0].content;
    result.tools = body.tools || [];
  } else if (scenario === 'phone' || scenario === 'desktop') {
    const shown = (id) => page.$eval(id, (e) => e.getBoundingClientRect().width > 0 && getComputedStyle(e).display !== 'none');
    result.sidebar = [];
    result.showButton = [];
    const look = async () => {
      result.sidebar.push(await shown('#sidebar'));
      result.showButton.push(await shown('#show-sidebar'));
    };
    const showIfHidden = async () => { if (await shown('#show-sidebar')) await page.click('#show-sidebar'); };
    await look();
    await showIfHidden();
    await look();
    result.sidebarWidth = await page.$eval('#sidebar', (e) => e.getBoundingClientRect().width);
    await page.click('#recents li');
    await look();
    result.opened = await page.$eval('#transcripts', (e) => e.textContent);
    await showIfHidden();
    await page.click('#nav-new');
    await look();
  } else if (scenario === 'key') {
    await sleep(1500);
    const own = (r) => !['/', '/favicon.ico'].includes(new URL(r.url).pathname);
    result.authorizations = requests.filter(own).map((r) => [new URL(r.url).pathname, r.headers.authorization || null]);
    result.modelCount = await page.$eval('#model-count', (e) => e.textContent);
  }
  result.errors = errors;
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
