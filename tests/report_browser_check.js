// Opens a run report in Debian's headless Chromium and checks it as a user
// would see it: the page loads from the file system without a console
// error, a dialog or any request that leaves the file system; it shows the
// expected number of thumbnails, each one loaded, and both charts; the
// screenshot of the area chart is not blank (its threshold line and its
// points are there in their colours).
//
//   node report_browser_check.js --page DIR/index.html --thumbs N
//        [--screenshot FILE.png] [--expect-text TEXT] [--chromium PATH]
//
// Speaks the DevTools protocol over --remote-debugging-pipe (file
// descriptors 3 and 4 of the browser, messages ended by a NUL byte), so it
// needs nothing but Node.js itself. Every wait has a deadline; on any fault
// it prints "FAIL: ..." lines and exits with status 1.
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');

const kDeadlineMs = 60000;   // the whole check
const kCommandMs = 20000;    // one protocol command
const kLoadMs = 20000;       // the page's load event
const kSettleMs = 500;       // quiet time after the load for late requests

function parseArgs(argv) {
  const args = {thumbs: -1, chromium: 'chromium'};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i], value = argv[i + 1];
    if (value === undefined) throw new Error('missing value for ' + key);
    if (key === '--page') args.page = value;
    else if (key === '--thumbs') args.thumbs = Number(value);
    else if (key === '--screenshot') args.screenshot = value;
    else if (key === '--expect-text') args.expectText = value;
    else if (key === '--chromium') args.chromium = value;
    else throw new Error('unknown argument ' + key);
  }
  if (!args.page || !(args.thumbs >= 0)) throw new Error('--page and --thumbs are needed');
  return args;
}

// ---------------------------------------------------------------------------
// A minimal PNG reader for Chromium's screenshots: 8-bit RGB or RGBA, not
// interlaced, the five scanline filters.
function decodePng(buffer) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (!buffer.subarray(0, 8).equals(signature)) throw new Error('not a PNG');
  let offset = 8, width = 0, height = 0, colourType = 0;
  const idat = [];
  while (offset + 8 <= buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('latin1', offset + 4, offset + 8);
    const data = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      const depth = data[8];
      colourType = data[9];
      if (depth !== 8 || (colourType !== 2 && colourType !== 6) || data[12] !== 0) {
        throw new Error('PNG layout not handled: depth ' + depth + ', colour type ' + colourType);
      }
    } else if (type === 'IDAT') {
      idat.push(data);
    } else if (type === 'IEND') {
      break;
    }
    offset += 12 + length;
  }
  const channels = colourType === 6 ? 4 : 3;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let value = line[x];
      if (filter === 1) value += a;
      else if (filter === 2) value += b;
      else if (filter === 3) value += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        value += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else if (filter !== 0) {
        throw new Error('bad PNG filter ' + filter);
      }
      pixels[y * stride + x] = value & 0xff;
    }
  }
  return {width, height, channels, pixels};
}

// What the area chart's screenshot shows: the share of pixels that are not
// the chart's white, and how many are of the threshold's and the objects'
// red and of the points' blue.
function chartInk(png) {
  let ink = 0, red = 0, blue = 0;
  const n = png.width * png.height;
  for (let i = 0; i < n; ++i) {
    const r = png.pixels[i * png.channels], g = png.pixels[i * png.channels + 1],
          b = png.pixels[i * png.channels + 2];
    if (r < 235 || g < 235 || b < 235) ++ink;
    if (r > 170 && g < 90 && b < 90) ++red;
    if (b > 140 && r < 80 && g > 80 && g < 160) ++blue;
  }
  return {ink: ink / n, red, blue};
}

// ---------------------------------------------------------------------------
// The browser.

class Browser {
  constructor(executable) {
    this.profile = fs.mkdtempSync(path.join(os.tmpdir(), 'scenewatch-chromium-'));
    const flags = [
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--user-data-dir=' + this.profile, '--remote-debugging-pipe', 'about:blank',
    ];
    // The sandbox needs an unprivileged user; as root Chromium refuses to
    // start with it.
    if (process.getuid && process.getuid() === 0) flags.unshift('--no-sandbox');
    this.child = childProcess.spawn(executable, flags,
                                    {stdio: ['ignore', 'pipe', 'pipe', 'pipe', 'pipe']});
    this.log = '';
    this.child.stdout.on('data', (d) => { this.log += d; });
    this.child.stderr.on('data', (d) => { this.log += d; });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    this.child.on('error', (e) => { this.log += 'spawn: ' + e.message + '\n'; });
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    this.buffer = Buffer.alloc(0);
    this.child.stdio[4].on('data', (chunk) => this.receive(chunk));
  }

  receive(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (let end; (end = this.buffer.indexOf(0)) >= 0;) {
      const message = JSON.parse(this.buffer.toString('utf8', 0, end));
      this.buffer = this.buffer.subarray(end + 1);
      if (message.id !== undefined && this.pending.has(message.id)) {
        const {resolve, reject, timer} = this.pending.get(message.id);
        clearTimeout(timer);
        this.pending.delete(message.id);
        if (message.error) reject(new Error(JSON.stringify(message.error)));
        else resolve(message.result);
      } else if (message.method) {
        for (const listener of this.listeners) listener(message);
      }
    }
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const message = {id, method, params};
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(method + ': no answer within ' + kCommandMs + ' ms'));
      }, kCommandMs);
      this.pending.set(id, {resolve, reject, timer});
      this.child.stdio[3].write(JSON.stringify(message) + '\0');
    });
  }

  on(listener) { this.listeners.push(listener); }

  // Resolves with the first event `predicate` accepts, rejects after `ms`.
  waitFor(predicate, ms, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(what + ': not within ' + ms + ' ms')), ms);
      this.on((message) => {
        if (predicate(message)) {
          clearTimeout(timer);
          resolve(message);
        }
      });
    });
  }

  async close() {
    try {
      await Promise.race([this.send('Browser.close'), new Promise((r) => setTimeout(r, 3000))]);
    } catch (e) { /* it may already be gone */ }
    const gone = await Promise.race([this.exited.then(() => true),
                                     new Promise((r) => setTimeout(() => r(false), 5000))]);
    if (!gone) {
      this.child.kill('SIGKILL');
      await Promise.race([this.exited, new Promise((r) => setTimeout(r, 2000))]);
    }
    fs.rmSync(this.profile, {recursive: true, force: true});
  }
}

async function check(args) {
  const failures = [];
  const browser = new Browser(args.chromium);
  try {
    const {targetId} = await browser.send('Target.createTarget', {url: 'about:blank'});
    const {sessionId} = await browser.send('Target.attachToTarget', {targetId, flatten: true});
    const requests = [];
    browser.on((m) => {
      if (m.sessionId !== sessionId) return;
      const p = m.params || {};
      if (m.method === 'Runtime.consoleAPICalled' && (p.type === 'error' || p.type === 'assert')) {
        failures.push('console ' + p.type + ': ' +
                      (p.args || []).map((a) => a.value !== undefined ? a.value : a.description)
                          .join(' '));
      } else if (m.method === 'Runtime.exceptionThrown') {
        failures.push('exception: ' + JSON.stringify(p.exceptionDetails.text));
      } else if (m.method === 'Log.entryAdded' && p.entry.level === 'error') {
        failures.push('console error (' + p.entry.source + '): ' + p.entry.text +
                      (p.entry.url ? ' ' + p.entry.url : ''));
      } else if (m.method === 'Network.requestWillBeSent') {
        requests.push(p.request.url);
        if (!/^(file|data):/.test(p.request.url)) {
          failures.push('network request: ' + p.request.url);
        }
      } else if (m.method === 'Network.loadingFailed') {
        failures.push('loading failed: ' + p.errorText);
      } else if (m.method === 'Page.javascriptDialogOpening') {
        failures.push('a dialog opened: ' + p.type + ' ' + JSON.stringify(p.message));
        browser.send('Page.handleJavaScriptDialog', {accept: false}, sessionId).catch(() => {});
      }
    });
    for (const domain of ['Page', 'Runtime', 'Log', 'Network']) {
      await browser.send(domain + '.enable', {}, sessionId);
    }
    await browser.send('Emulation.setDeviceMetricsOverride',
                       {width: 1100, height: 900, deviceScaleFactor: 1, mobile: false},
                       sessionId);
    const url = 'file://' + path.resolve(args.page);
    const loaded = browser.waitFor((m) => m.sessionId === sessionId &&
                                              m.method === 'Page.loadEventFired',
                                   kLoadMs, 'the load event of ' + url);
    const navigation = await browser.send('Page.navigate', {url}, sessionId);
    if (navigation.errorText) throw new Error('navigation failed: ' + navigation.errorText);
    await loaded;
    await new Promise((r) => setTimeout(r, kSettleMs));

    const {result} = await browser.send('Runtime.evaluate', {
      returnByValue: true,
      expression: `(() => {
        const box = (e) => { if (!e) return null; const r = e.getBoundingClientRect();
          return {x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height}; };
        const thumbs = [...document.querySelectorAll('#grid figure.thumb')];
        const images = [...document.querySelectorAll('#grid figure.thumb img')];
        return {
          title: document.title,
          thumbs: thumbs.length,
          thumbImages: images.length,
          thumbsLoaded: images.filter((i) => i.complete && i.naturalWidth > 0).length,
          objects: document.querySelectorAll('#grid figure.thumb.obj').length,
          boxes: [...document.querySelectorAll('#grid figure.thumb.obj .bbox')]
                     .filter((b) => b.getBoundingClientRect().width >= 2 &&
                                    b.getBoundingClientRect().height >= 2).length,
          areaChart: box(document.getElementById('area-chart')),
          stageChart: box(document.getElementById('stage-chart')),
          points: document.querySelectorAll('#area-chart circle').length,
          scripts: document.scripts.length,
          text: document.body.innerText,
        };
      })()`,
    }, sessionId);
    const page = result.value;
    if (!page) throw new Error('the page could not be inspected: ' + JSON.stringify(result));
    console.log('page: "' + page.title + '", ' + page.thumbs + ' thumbnails (' +
                page.thumbsLoaded + ' loaded, ' + page.objects + ' with an object, ' +
                page.boxes + ' boxes drawn), ' +
                page.points + ' points, ' + requests.length + ' requests');
    if (page.thumbs !== args.thumbs) {
      failures.push('thumbnails: ' + page.thumbs + ', expected ' + args.thumbs);
    }
    if (page.thumbImages !== args.thumbs || page.thumbsLoaded !== args.thumbs) {
      failures.push('thumbnail images loaded: ' + page.thumbsLoaded + ' of ' + page.thumbImages);
    }
    if (page.boxes !== page.objects) {
      failures.push('boxes drawn on ' + page.boxes + ' of the ' + page.objects +
                    ' thumbnails with an object');
    }
    if (page.scripts !== 0) failures.push('the page has ' + page.scripts + ' scripts');
    for (const [name, rect] of [['area chart', page.areaChart], ['stage chart', page.stageChart]]) {
      if (!rect || rect.width < 300 || rect.height < 100) {
        failures.push(name + ' missing or too small: ' + JSON.stringify(rect));
      }
    }
    if (args.expectText !== undefined && !page.text.includes(args.expectText)) {
      failures.push('the text ' + JSON.stringify(args.expectText) + ' is not shown');
    }

    if (page.areaChart) {
      const clip = {x: page.areaChart.x, y: page.areaChart.y, width: page.areaChart.width,
                    height: page.areaChart.height, scale: 1};
      const shot = await browser.send('Page.captureScreenshot',
                                       {format: 'png', clip, captureBeyondViewport: true},
                                       sessionId);
      const png = decodePng(Buffer.from(shot.data, 'base64'));
      const ink = chartInk(png);
      console.log('area chart screenshot: ' + png.width + ' x ' + png.height + ', ' +
                  (100 * ink.ink).toFixed(1) + ' % ink, ' + ink.red + ' red and ' + ink.blue +
                  ' blue pixels');
      if (ink.ink < 0.01 || ink.red < 100 || ink.blue < 20) {
        failures.push('the area chart looks blank in the screenshot: ' + JSON.stringify(ink));
      }
      if (args.screenshot) {
        fs.writeFileSync(args.screenshot.replace(/\.png$/, '') + '-chart.png',
                         Buffer.from(shot.data, 'base64'));
      }
    }
    if (args.screenshot) {
      const metrics = await browser.send('Page.getLayoutMetrics', {}, sessionId);
      const size = metrics.cssContentSize || metrics.contentSize;
      const full = await browser.send('Page.captureScreenshot', {
        format: 'png', captureBeyondViewport: true,
        clip: {x: 0, y: 0, width: size.width, height: Math.min(size.height, 6000), scale: 1},
      }, sessionId);
      fs.writeFileSync(args.screenshot, Buffer.from(full.data, 'base64'));
      console.log('screenshot: ' + args.screenshot);
    }
  } catch (e) {
    failures.push(e.message);
  } finally {
    await browser.close();
  }
  if (failures.length) {
    for (const f of failures) console.log('FAIL: ' + f);
    if (browser.log) console.log('--- chromium output\n' + browser.log.slice(-4000));
  }
  return failures.length === 0;
}

let args;
try {
  args = parseArgs(process.argv.slice(2));
} catch (e) {
  console.log('usage error: ' + e.message);
  process.exit(2);
}
const deadline = setTimeout(() => {
  console.log('FAIL: the check took longer than ' + kDeadlineMs + ' ms');
  process.exit(1);
}, kDeadlineMs);
check(args).then((ok) => {
  clearTimeout(deadline);
  process.exit(ok ? 0 : 1);
});
