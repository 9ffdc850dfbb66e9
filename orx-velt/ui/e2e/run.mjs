// End-to-end checks of the built UI in Debian's chromium against loopback
// stand-ins. Desktop mode uses a fake of the shell's bridge object whose
// commands are answered here, in Node.
// A check that fails leaves a screenshot and the console of each page it had
// open in e2e-out/failed, and is run once more in a fresh process (new
// stand-ins and browser), as scripts/test.sh runs a failed ctest entry again;
// one that then passes counts as passed and is listed at the end as unsteady.
// E2E_ONLY (a pattern) or E2E_NAMES (a JSON list of names) picks checks.
import assert from "node:assert/strict";
import fs from "node:fs";
import zlib from "node:zlib";
import crypto from "node:crypto";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { Interface, Transaction, Wallet } from "ethers";
import { startStandIns } from "./standins.mjs";
import { axeCheck, axeSummary } from "./axe.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const distDir = path.resolve(here, "..", "dist");
const outDir = path.resolve(here, "..", "e2e-out", "screens"); // test output, kept out of the embedded folder
fs.mkdirSync(outDir, { recursive: true });
const failedDir = path.resolve(here, "..", "e2e-out", "failed");
const rerun = process.env.E2E_RESULTS !== undefined; // this process runs failed checks once more
if (!rerun) fs.rmSync(failedDir, { recursive: true, force: true });

const wallet = new Wallet("0x" + "5a".repeat(32));
const WIN_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 Safari/537.36";
const svc = await startStandIns({ distDir, wallet: wallet.address });
// The browser: $CHROMIUM (scripts/ui-test.sh sets it to the chromium found on
// PATH). Playwright turns chromium's sandbox off itself; as root chromium does
// not start without that, so the flag is ours only there.
const asRoot = process.getuid?.() === 0;
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--headless", ...(asRoot ? ["--no-sandbox"] : []), "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"], // playwright gives each launch a fresh temporary profile directory
  headless: true,
});

/** A fake desktop shell: answers commands, holds channels and event listeners. */
function fakeShell(page) {
  const calls = [];
  const listeners = [];
  let release;
  const held = new Promise((r) => (release = r));
  const toPage = (id, payload) => page.evaluate(([id, p]) => window[`_${id}`]?.(p), [id, payload]);
  const emit = async (event, payload) => {
    for (const l of listeners.filter((l) => l.event === event)) await toPage(l.handler, { event, id: l.id, payload });
  };
  const handlers = {
    "plugin:event|listen": (a) => (listeners.push({ event: a.event, handler: a.handler, id: listeners.length + 1 }), listeners.length),
    "plugin:event|unlisten": () => null,
    "plugin:deep-link|get_current": () => null,
    "plugin:updater|check": () => null,
    "plugin:opener|open_url": () => null,
    "plugin:path|resolve_directory": () => "C:\\Users\\player\\AppData\\Roaming\\orx",
    quarn_node_status: () => ({ supported: true, loaded: true, started: true, rpcPort: 29595, lastError: null, state: "running", status: "STABLE", nodeId: "node-1", hostId: null, hostIdActive: false }),
    media_server_status: () => ({ started: true, lastError: null, bootAddr: "127.0.0.1:1", rpcPort: 39495, rootDir: "C:\\media" }),
    available_disk_space: () => 50 * 1024 ** 3,
    wallet_has_wallet: () => true,
    wallet_is_unlocked: () => true,
    wallet_try_auto_unlock: () => wallet.address,
    wallet_sign_hash: (a) => {
      const sig = wallet.signingKey.sign(a.hashHex);
      return { v: 27 + sig.yParity, r: sig.r, s: sig.s };
    },
    async download_game(a) {
      const ch = Number(String(a.onProgress).split(":")[1]);
      let i = 0;
      const send = (m) => toPage(ch, { index: i++, message: { gameId: a.gameId, ...m } });
      await send({ status: "downloading", downloaded: 256 * 1024, total: 1024 * 1024 });
      await held;
      await send({ status: "verifying" });
      await send({ status: "extracting" });
      await send({ status: "done", installPath: "C:\\games\\star-runner", launchPath: "C:\\games\\star-runner\\StarRunner.exe" });
      await toPage(ch, { index: i++, end: true });
      return "C:\\games\\star-runner\\StarRunner.exe";
    },
  };
  // The shell's HTTP client (the token exchange goes through it), as the
  // desktop program holds it: each request and each response body under a
  // resource id of its own, so that requests made at once (every live query
  // asks for the access token) stay apart. A body is read in one chunk, then
  // an empty one, which releases it.
  let nextRid = 1;
  const requests = new Map();
  const bodies = new Map();
  handlers["plugin:http|fetch"] = (a) => {
    const rid = nextRid++;
    requests.set(rid, a.clientConfig);
    return rid;
  };
  handlers["plugin:http|fetch_send"] = async (a) => {
    const req = requests.get(a.rid);
    if (!req) throw new Error(`no request ${a.rid}`);
    requests.delete(a.rid);
    const r = await fetch(req.url, { headers: Object.fromEntries(req.headers) });
    const rid = nextRid++;
    bodies.set(rid, Array.from(new Uint8Array(await r.arrayBuffer())));
    return { status: r.status, statusText: "", url: req.url, headers: [], rid };
  };
  handlers["plugin:http|fetch_read_body"] = (a) => {
    const b = bodies.get(a.rid);
    if (!b) throw new Error(`no body ${a.rid}`);
    if (b.length === 0) bodies.delete(a.rid);
    else bodies.set(a.rid, []);
    return b;
  };
  return {
    calls,
    handlers,
    emit,
    release: () => release(),
    async install() {
      await page.exposeFunction("__fakeShellCall", async (cmd, argsJson) => {
        const args = JSON.parse(argsJson);
        calls.push({ cmd, args });
        const h = handlers[cmd];
        if (!h) return JSON.stringify({ ok: false, error: `Command ${cmd} not found` });
        try {
          return JSON.stringify({ ok: true, value: (await h(args)) ?? null });
        } catch (e) {
          return JSON.stringify({ ok: false, error: String(e?.message ?? e) });
        }
      });
      await page.addInitScript(() => {
        window.__TAURI_INTERNALS__ = {
          transformCallback(cb) {
            const id = Math.floor(Math.random() * 2 ** 31);
            window[`_${id}`] = cb;
            return id;
          },
          async invoke(cmd, args) {
            const r = JSON.parse(await window.__fakeShellCall(cmd, JSON.stringify(args ?? {})));
            if (r.ok) return r.value;
            throw r.error;
          },
        };
      });
    },
  };
}

// Pages ask for reduced motion unless a check is about motion (`motion: true`):
// the home page's slides then stay put, so no check meets one fading.
async function newPage({ desktop = false, token = null, config = {}, motion = false } = {}) {
  const ctx = await browser.newContext({
    userAgent: WIN_UA,
    viewport: { width: 1280, height: 800 },
    colorScheme: "light",
    reducedMotion: motion ? "no-preference" : "reduce",
  });
  const page = await ctx.newPage();
  page.setDefaultTimeout(30000);
  // What the page's console says, kept for a failure's report.
  const consoleLines = [];
  const t0 = Date.now();
  const note = (kind, text) => consoleLines.push(`+${((Date.now() - t0) / 1000).toFixed(3)}s ${kind} ${text}`);
  page.on("console", (m) => note(m.type(), m.text()));
  page.on("pageerror", (e) => note("pageerror", e.stack ?? e.message));
  openPages.push({ ctx, page, consoleLines, closeBare: ctx.close.bind(ctx) });
  // the animated WebGL background is not under test and costs a core per page in software rendering
  await page.addInitScript(() => {
    const orig = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
      return kind === "webgl2" ? null : orig.call(this, kind, ...rest);
    };
  });
  page.on("pageerror", (e) => console.error("[page error]", e.message));
  await page.addInitScript((cfg) => (window.__ORX_CONFIG__ = cfg), { ...svc.config, ...config });
  if (token && desktop) await page.addInitScript((t) => localStorage.getItem("orx_session_token") || localStorage.setItem("orx_session_token", t), token);
  if (token && !desktop) await ctx.addCookies([{ name: "sessionToken", value: token, url: svc.webUrl }]); // the browser keeps the session in a cookie
  const shell = desktop ? fakeShell(page) : null;
  if (shell) await shell.install();
  // Every page a check opens is checked for accessibility once it has loaded,
  // every dialog a check waits for once it is shown, and every page a check
  // leaves as it stands then.
  const goto = page.goto.bind(page);
  page.goto = async (...a) => {
    const r = await goto(...a);
    await axeCheck(page, `page ${page.url()}`);
    return r;
  };
  const getByRole = page.getByRole.bind(page);
  page.getByRole = (role, opts) => {
    const loc = getByRole(role, opts);
    if (role !== "dialog") return loc;
    const waitFor = loc.waitFor.bind(loc);
    loc.waitFor = async (o = {}) => {
      await waitFor(o);
      if ((o.state ?? "visible") === "visible") await axeCheck(page, `dialog ${opts?.name ?? "shown"} on ${page.url()}`);
    };
    return loc;
  };
  const close = ctx.close.bind(ctx);
  ctx.close = async (...a) => {
    try {
      if (!page.isClosed() && /^http/.test(page.url())) await axeCheck(page, `last state of ${page.url()}`);
    } finally {
      await close(...a);
    }
  };
  return { ctx, page, shell };
}

const results = [];
const onlyNames = process.env.E2E_NAMES ? new Set(JSON.parse(process.env.E2E_NAMES)) : null;
let openPages = []; // the pages of the check that runs
/** A failed check's pages as they stand: a screenshot and the console of each, in e2e-out/failed. */
async function keepFailure(name, error) {
  fs.mkdirSync(failedDir, { recursive: true });
  const stem = path.join(failedDir, `${name.replace(/[^A-Za-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 80)}${rerun ? ".again" : ""}`);
  const kept = [];
  for (const [i, p] of openPages.entries()) {
    if (p.page.isClosed()) continue;
    const base = `${stem}.page${i + 1}`;
    await p.page.screenshot({ path: `${base}.png`, timeout: 10000 }).then(() => kept.push(`${base}.png`), () => {});
    fs.writeFileSync(`${base}.console.txt`, `${name}\n${error?.stack ?? error}\n\npage ${p.page.url()}, its console:\n${p.consoleLines.join("\n")}\n`);
    kept.push(`${base}.console.txt`);
  }
  console.error(`     kept: ${kept.join(", ") || "no page was open"}`);
}
async function check(name, fn) {
  if (process.env.E2E_ONLY && !new RegExp(process.env.E2E_ONLY).test(name)) return;
  if (onlyNames && !onlyNames.has(name)) return;
  openPages = [];
  try {
    await fn();
    results.push([name, "ok"]);
    console.log(`ok   ${name}`);
  } catch (e) {
    results.push([name, "FAIL"]);
    console.error(`FAIL ${name}\n${e.stack ?? e}`);
    await keepFailure(name, e);
  } finally {
    // A failed check leaves its pages open: they close here, unchecked.
    for (const p of openPages) await p.closeBare().catch(() => {});
    openPages = [];
  }
}

/** The pixels of a PNG screenshot (8-bit RGB or RGBA, not interlaced) with the row filters undone. */
function decodePng(png) {
  let off = 8;
  const idat = [];
  let width = 0, height = 0, channels = 0;
  while (off < png.length) {
    const len = png.readUInt32BE(off);
    const type = png.toString("ascii", off + 4, off + 8);
    const data = png.subarray(off + 8, off + 8 + len);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.equal(data[8], 8, "8-bit samples");
      assert.equal(data[12], 0, "not interlaced");
      channels = { 2: 3, 6: 4 }[data[9]];
      assert.ok(channels, `colour type ${data[9]}`);
    }
    if (type === "IDAT") idat.push(data);
    off += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const px = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? px[y * stride + x - channels] : 0;
      const b = y > 0 ? px[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? px[(y - 1) * stride + x - channels] : 0;
      let pred = 0;
      if (f === 1) pred = a;
      else if (f === 2) pred = b;
      else if (f === 3) pred = (a + b) >> 1;
      else if (f === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      px[y * stride + x] = (src[x] + pred) & 0xff;
    }
  }
  return { width, height, channels, px };
}

/** Share of the pixels in the box that differ from the box's most common colour (0 = one flat colour). */
function inkShare(img, box) {
  const counts = new Map();
  let n = 0;
  for (let y = box.y; y < box.y + box.height; y++) {
    for (let x = box.x; x < box.x + box.width; x++) {
      const o = (y * img.width + x) * img.channels;
      const key = (img.px[o] << 16) | (img.px[o + 1] << 8) | img.px[o + 2];
      counts.set(key, (counts.get(key) ?? 0) + 1);
      n++;
    }
  }
  return n ? 1 - Math.max(...counts.values()) / n : 0;
}

/**
 * Takes a screenshot and checks that it shows what the screen must show: the
 * picture is not blank, and each locator of `shows` is visible and drawn (its
 * box is not one flat colour). In a viewport picture the box must lie inside
 * the picture as the page stands (no scrolling) and is checked there; in a
 * full-page picture, where fixed and sticky parts move, it is checked in a
 * picture of its own.
 */
async function shot(page, name, shows, opts = {}) {
  const targets = (Array.isArray(shows) ? shows : [shows]).map((t) => t.first());
  assert.ok(targets.length > 0, `screenshot ${name}: nothing it must show`);
  for (const t of targets) await t.waitFor({ state: "visible" });
  if (!opts.noAxe) await axeCheck(page, `screenshot ${name}`);
  const boxes = opts.fullPage ? [] : await Promise.all(targets.map((t) => t.boundingBox()));
  const img = decodePng(await page.screenshot({ path: path.join(outDir, `${name}.png`), ...opts }));
  const whole = inkShare(img, { x: 0, y: 0, width: img.width, height: img.height });
  assert.ok(whole > 0.02, `screenshot ${name} looks blank (${(whole * 100).toFixed(2)}% differs from the background)`);
  for (const [i, t] of targets.entries()) {
    let part = img, box;
    if (opts.fullPage) {
      // Right after a full-page capture the browser may hand out one frame from before it
      // has drawn the page again at the window's size: an element shot that shows nothing
      // is taken again a few times before it counts as not drawn.
      for (let tries = 0; ; tries++) {
        part = decodePng(await t.screenshot());
        box = { x: 0, y: 0, width: part.width, height: part.height };
        if (tries === 4 || inkShare(part, box) > 0.01) break;
        await page.waitForTimeout(250);
      }
    } else {
      const b = boxes[i];
      assert.ok(b, `screenshot ${name}: ${t} has no box`);
      box = { x: Math.max(0, Math.floor(b.x)), y: Math.max(0, Math.floor(b.y)) };
      box.width = Math.min(img.width, Math.ceil(b.x + b.width)) - box.x;
      box.height = Math.min(img.height, Math.ceil(b.y + b.height)) - box.y;
      // The whole box, or for a box larger than the picture at least half the picture.
      const inside = (got, want, full) => got >= Math.min(want * 0.9, full * 0.5);
      assert.ok(inside(box.width, b.width, img.width) && inside(box.height, b.height, img.height), `screenshot ${name}: ${t} lies outside the picture`);
    }
    const ink = inkShare(part, box);
    assert.ok(ink > 0.01, `screenshot ${name}: ${t} is not drawn (${(ink * 100).toFixed(2)}% ink)`);
  }
}

await check("the screenshot check refuses a blank page, an element not drawn and one out of the picture", async () => {
  const { ctx, page } = await newPage();
  const body = (inner) => `<body style="margin:0;background:#fff">${inner}</body>`;
  await page.setContent(body('<div data-testid="empty" style="width:300px;height:80px"></div>'));
  await assert.rejects(shot(page, "selfcheck-blank", page.getByTestId("empty"), { noAxe: true }), /looks blank/);
  await page.setContent(body('<div style="width:600px;height:300px;background:#336"></div><h1 style="font-size:48px">Shown text</h1><div data-testid="empty" style="width:300px;height:80px"></div>'));
  await shot(page, "selfcheck-text", page.getByRole("heading", { name: "Shown text" }), { noAxe: true });
  await assert.rejects(shot(page, "selfcheck-empty", page.getByTestId("empty"), { noAxe: true }), /is not drawn/);
  await page.setContent(body('<div style="width:600px;height:300px;background:#336"></div><div style="height:3000px"></div><h2 id="far">far below</h2>'));
  await assert.rejects(shot(page, "selfcheck-far", page.locator("#far"), { noAxe: true }), /lies outside the picture/);
  await shot(page, "selfcheck-far-full", page.locator("#far"), { fullPage: true, noAxe: true });
  await ctx.close();
});

await check("the desktop stand-in's HTTP client keeps two requests made at once apart, as the program does", async () => {
  const { handlers } = fakeShell(null);
  const url = `${svc.config.authBase}/api/auth/convex/token`;
  // The page's steps (shared/native/http.ts): fetch, fetch_send, then
  // fetch_read_body until an empty chunk; here two token exchanges at once.
  const open = (token) => handlers["plugin:http|fetch"]({ clientConfig: { method: "GET", url, headers: [["Authorization", `Bearer ${token}`]], data: null } });
  const read = async (rid) => {
    const bytes = [];
    for (let i = 0; i < 10; i++) {
      const part = await handlers["plugin:http|fetch_read_body"]({ rid });
      if (part.length === 0) return Buffer.from(bytes).toString();
      bytes.push(...part);
    }
    throw new Error(`the body ${rid} does not end`);
  };
  const known = await open("sess-valid");
  const unknown = await open("sess-unknown");
  const [a, b] = await Promise.all([handlers["plugin:http|fetch_send"]({ rid: known }), handlers["plugin:http|fetch_send"]({ rid: unknown })]);
  const [bodyA, bodyB] = await Promise.all([read(a.rid), read(b.rid)]);
  assert.equal(a.status, 200);
  assert.deepEqual(JSON.parse(bodyA), { token: "acc-sess-valid" });
  assert.equal(b.status, 401);
  assert.match(bodyB, /unauthorized/);
  await assert.rejects(async () => handlers["plugin:http|fetch_read_body"]({ rid: a.rid }), /no body/); // released after its end
});

await check("signed out, the library redirects to /games without a history entry", async () => {
  const { ctx, page } = await newPage();
  await page.goto(svc.webUrl + "/");
  await page.getByRole("button", { name: "Sign In" }).waitFor();
  const before = await page.evaluate(() => history.length);
  await page.evaluate(() => (history.pushState({}, "", "/account/library"), dispatchEvent(new PopStateEvent("popstate"))));
  await page.waitForURL(/\/games$/);
  assert.equal(await page.evaluate(() => history.length), before + 1); // the pushed entry was replaced, not added to
  await page.goto(svc.webUrl + "/account/library");
  await page.waitForURL(/\/games$/);
  await ctx.close();
});

await check("home renders the storefront and the dark theme entry is stored", async () => {
  const { ctx, page } = await newPage();
  await page.goto(svc.webUrl + "/");
  await page.getByRole("heading", { name: "New Releases" }).waitFor();
  await page.getByText("Star Runner").first().waitFor();
  await page.getByRole("button", { name: "Dark" }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem("orx-theme")), '{"state":{"theme":"dark"},"version":0}');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
  await page.getByText("Star Runner").first().waitFor();
  await shot(page, "home", [page.getByRole("heading", { name: "New Releases" }), page.getByText("Star Runner").first(), page.getByRole("button", { name: "Dark" })], { fullPage: true });
  await page.getByRole("link", { name: /Star Runner/ }).first().click();
  await page.getByTestId("game-page").waitFor();
  await page.getByText("50% Off").first().waitFor({ state: "detached" }).catch(() => {});
  await page.getByRole("button", { name: "Buy $19.99" }).waitFor();
  await ctx.close();
});

await check("desktop deep-link sign-in: only a callback of a started sign-in signs in; Arabic is right to left", async () => {
  const { ctx, page, shell } = await newPage({ desktop: true });
  await page.goto(svc.webUrl + "/");
  await page.getByRole("button", { name: "Sign In" }).click();
  await page.getByRole("button", { name: "Google" }).click();
  await assert.doesNotReject(async () => {
    for (let i = 0; i < 100 && !shell.calls.some((c) => c.cmd === "plugin:opener|open_url"); i++) await page.waitForTimeout(50);
  });
  assert.ok(shell.calls.some((c) => c.cmd === "plugin:opener|open_url" && c.args.url.startsWith("https://accounts.provider.test/")));
  const state = new URL(svc.state.socialCallbacks.at(-1)).searchParams.get("state");
  assert.ok(state && state.length >= 16);
  await shell.emit("deep-link://new-url", ["ormix://oauth-callback?sessionToken=sess-valid"]);
  await shell.emit("deep-link://new-url", ["ormix://oauth-callback?sessionToken=sess-valid&state=forged"]);
  assert.equal(await page.evaluate(() => localStorage.getItem("orx_session_token")), null);
  await shell.emit("deep-link://new-url", [`ormix://oauth-callback?sessionToken=sess-valid&state=${state}`]);
  await page.getByTestId("avatar").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("orx_session_token")), "sess-valid");
  // a replay of the same callback after sign-out is refused
  await page.getByTestId("avatar").click();
  await page.getByRole("menuitem", { name: "Logout" }).click();
  await page.getByRole("button", { name: "Sign In" }).waitFor();
  await shell.emit("deep-link://new-url", [`ormix://oauth-callback?sessionToken=sess-valid&state=${state}`]);
  assert.equal(await page.evaluate(() => localStorage.getItem("orx_session_token")), null);
  await ctx.close();

  const s = await newPage({ desktop: true, token: "sess-valid" });
  await s.page.goto(svc.webUrl + "/");
  await s.page.getByRole("button", { name: "Select language" }).click();
  await s.page.getByRole("menuitem", { name: /العربية/ }).click();
  assert.equal(await s.page.evaluate(() => document.documentElement.dir), "rtl");
  assert.equal(await s.page.evaluate(() => localStorage.getItem("orx-lang")), "ar");
  await s.page.getByRole("button", { name: "Select language" }).click();
  await s.page.getByRole("menuitem", { name: /English/ }).click();
  assert.equal(await s.page.evaluate(() => document.documentElement.dir), "ltr");
  await s.ctx.close();
});

await check("desktop install goes Install → progress → done and records the install", async () => {
  const { ctx, page, shell } = await newPage({ desktop: true, token: "sess-valid" });
  await page.goto(svc.webUrl + "/games/star-runner");
  await page.getByRole("button", { name: "Install · 1.0 MB" }).click();
  await page.getByRole("dialog", { name: "Install game" }).waitFor();
  await page.getByText("50.0 GB free").waitFor();
  await page.getByRole("dialog").getByRole("button", { name: "Install", exact: true }).click();
  await page.getByText("Downloading").waitFor();
  await page.getByText("256.0 KB / 1.0 MB").waitFor();
  await shot(page, "game-installing", [page.getByText("Downloading"), page.getByText("256.0 KB / 1.0 MB")]);
  shell.release();
  await page.getByRole("button", { name: "Play" }).waitFor();
  const dl = shell.calls.find((c) => c.cmd === "download_game").args;
  assert.equal(dl.url, svc.config.assetBase + "/builds/star-runner-1.0.0.zip");
  assert.equal(dl.folderName, "star-runner");
  assert.equal(dl.installRoot, "C:\\Users\\player\\AppData\\Roaming\\orx");
  assert.match(String(dl.onProgress), /^__CHANNEL__:\d+$/);
  const rec = svc.state.mutations.find((m) => m.fn === "libraryEntries:recordInstalled");
  assert.deepEqual(rec.args, { gameId: "g1", version: "1.0.0", installPath: "C:\\games\\star-runner", launchCommand: "C:\\games\\star-runner\\StarRunner.exe" });
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("orx-install")).state.defaultInstallRoot), "C:\\Users\\player\\AppData\\Roaming\\orx");
  await page.getByTestId("status-badges").waitFor();
  await shot(page, "game", [page.getByTestId("status-badges"), page.getByRole("button", { name: "Play" })], { fullPage: true });
  await page.goto(svc.webUrl + "/account/library?view=list");
  await page.getByRole("row", { name: /Star Runner/ }).getByRole("button", { name: "Play" }).waitFor();
  await page.getByRole("cell", { name: "0 min" }).waitFor();
  await shot(page, "library", page.getByRole("row", { name: /Star Runner/ }));
  await ctx.close();
});

await check("desktop send builds a type-2 transaction for chain 80002 signed by the wallet", async () => {
  const { ctx, page } = await newPage({ desktop: true, token: "sess-valid" });
  await page.addInitScript((a) => localStorage.setItem("vex-web-wallet", JSON.stringify({ state: { walletAddress: a, walletType: "embedded" }, version: 0 })), wallet.address);
  svc.state.sessions.get("sess-valid").profile.walletAddress = wallet.address;
  await page.goto(svc.webUrl + "/account/wallet");
  await page.getByTestId("balance-POL").getByText("5").waitFor().catch(async (e) => { await page.screenshot({ path: path.join(outDir, "debug.png") }); console.log(await page.locator("main").innerText()); throw e; });
  await shot(page, "wallet", page.getByTestId("balance-POL"));
  await page.getByRole("row", { name: /POL/ }).getByRole("button", { name: "Send" }).click();
  const to = "0x000000000000000000000000000000000000dEaD";
  await page.getByLabel("Recipient Address").fill(to);
  await page.getByLabel("Amount").fill("1.25");
  const sendDialog = page.getByRole("dialog", { name: "Send Token" });
  // The coin has one name, the token list's, in the send dialog and in the confirmation.
  await sendDialog.getByText(/~[\d.]+ POL · [\d.]+ gwei/).waitFor();
  await sendDialog.getByRole("button", { name: "Send", exact: true }).click();
  await page.getByRole("heading", { name: "Confirm Transaction" }).waitFor();
  const confirmText = await page.getByRole("dialog", { name: "Confirm Transaction" }).innerText();
  assert.match(confirmText, /Value\s+1\.25 POL\b/);
  assert.match(confirmText, /Estimated fee\s+~(< )?[\d.]+ POL · /);
  assert.doesNotMatch(confirmText, /MATIC/);
  await page.getByRole("button", { name: "Confirm" }).click();
  await page.getByTestId("tx-hash").waitFor();
  const raw = svc.state.rawTxs.at(-1);
  assert.ok(raw.startsWith("0x02"));
  const tx = Transaction.from(raw);
  assert.equal(tx.type, 2);
  assert.equal(tx.chainId, 80002n);
  assert.equal(tx.from, wallet.address);
  assert.equal(tx.to, to);
  assert.equal(tx.value, 1_250_000_000_000_000_000n);
  assert.equal(tx.nonce, 3);
  await ctx.close();
});

await import("./checks-social.mjs").then((m) => m.run({ check, newPage, shot, svc, wallet, outDir, assert, Interface, Transaction, crypto }));
await import("./checks-service.mjs").then((m) => m.run({ check, newPage, svc, wallet, assert }));
await import("./checks-desktop.mjs").then((m) => m.run({ check, newPage, shot, svc, wallet, assert }));
await import("./checks-views.mjs").then((m) => m.run({ check, newPage, svc, assert }));

await browser.close();
svc.close();
console.log(axeSummary());
let failed = results.filter((r) => r[1] !== "ok").map((r) => r[0]);
if (rerun) {
  fs.writeFileSync(process.env.E2E_RESULTS, JSON.stringify(results));
  process.exit(failed.length ? 1 : 0);
}
let unsteady = [];
if (failed.length) {
  // Once more, in a process of its own: what passes then was unsteady.
  console.log(`\nrunning the ${failed.length} failed checks once more`);
  const file = path.join(failedDir, "again.json");
  const again = spawnSync(process.execPath, [fileURLToPath(import.meta.url)], {
    stdio: "inherit",
    env: { ...process.env, E2E_ONLY: "", E2E_NAMES: JSON.stringify(failed), E2E_RESULTS: file },
  });
  const second = fs.existsSync(file) ? new Map(JSON.parse(fs.readFileSync(file, "utf8"))) : new Map();
  if (again.status !== 0 && second.size === 0) console.error(`the second run ended with ${again.status ?? again.signal} before its results`);
  unsteady = failed.filter((n) => second.get(n) === "ok");
  failed = failed.filter((n) => second.get(n) !== "ok");
}
if (unsteady.length) {
  console.log(`\npassed only when run again (unsteady; the first failure's screenshots and console are in ${failedDir}):`);
  for (const n of unsteady) console.log(`  ${n}`);
}
if (failed.length) {
  console.log(`\nfailed twice (screenshots and console in ${failedDir}):`);
  for (const n of failed) console.log(`  ${n}`);
}
console.log(`${results.length - failed.length}/${results.length} end-to-end checks passed${unsteady.length ? ` (${unsteady.length} unsteady)` : ""}; screenshots in ${outDir}`);
process.exit(failed.length ? 1 : 0);
