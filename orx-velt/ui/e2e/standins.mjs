// Loopback stand-ins of the outside services the UI calls: the hosted
// backend's function API, its auth service, the EVM JSON-RPC endpoint and
// the asset store; plus a static server for the built UI. They hold small
// fixtures and record what the UI sent, nothing more. They speak HTTP, or
// HTTPS with the key and certificate given as `tls` (for the desktop
// program, whose page reaches services over https only); `onCall` hears of
// each mutation and action the UI makes (its kind and function).
import http from "node:http";
import https from "node:https";
import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";
import { keccak256 } from "ethers";
import { extendBackend, marketHandler, MARKET_TOKEN } from "./standins-social.mjs";
import { page as pageOf, refusal, tableAnswers } from "./backend-table.mjs";

const json = (res, code, body) => {
  res.writeHead(code, { "content-type": "application/json", "access-control-allow-origin": "*" });
  res.end(JSON.stringify(body));
};
const readRaw = (req) => new Promise((r) => { const parts = []; req.on("data", (c) => parts.push(c)); req.on("end", () => r(Buffer.concat(parts))); });
const readBody = (req) => new Promise((r) => { let b = ""; req.on("data", (c) => (b += c)); req.on("end", () => r(b)); });
const listen = (server) => new Promise((r) => server.listen(0, "127.0.0.1", () => r(server.address().port)));

export const GWEI = 1_000_000_000n;

export function fixtures() {
  const game = (i, over = {}) => ({
    _id: `g${i}`, slug: `game-${i}`, title: `Game ${i}`, shortDescription: `Short description of game ${i}.`,
    thumbnailUrl: `covers/${i}.png`, bannerImageUrl: `banners/${i}.png`, genres: ["Action", "RPG", "Indie"],
    platforms: { windows: true, macos: true }, price: 1999, releaseStatus: "released", releaseDate: "2025-01-10", earlyAccess: false, ...over,
  });
  const games = [
    game(1, { title: "Star Runner", slug: "star-runner", price: 1999, originalPrice: 3999 }),
    game(2, { title: "Free Realm", slug: "free-realm", price: 0 }),
    game(3, { title: "Night Harbor", slug: "night-harbor", price: 2499, ormixPrice: 120 }),
    game(4, { title: "Sky Forge", slug: "sky-forge", releaseStatus: "upcoming", releaseDate: "2099-01-01" }),
    game(5, { title: "Moon Garden", slug: "moon-garden", price: 999 }),
    game(6, { title: "Iron Tide", slug: "iron-tide", price: 4999 }),
  ];
  const detail = (g) => ({
    ...g, contentRating: "PEGI 12", description: `${g.title} is a game about running between stars.`, tags: ["Single Player", "Controller"],
    copyright: "© Test Studio", developer: "Test Studio", publisher: "Test Publisher",
    media: [{ _id: "m1", kind: "image", storageKey: `banners/${g._id}.png`, order: 0 }],
    achievements: [{ _id: "a1", name: "First Steps", reward: "10 points", description: "Finish the tutorial." }],
    dlc: [], systemRequirements: { windows: { minimum: { os: "Windows 10", memory: "8 GB" }, recommended: { os: "Windows 11", memory: "16 GB" } } },
    languages: { audio: ["English"], text: ["English", "Korean"] }, wishlisted: false, purchased: false,
  });
  return { games, detail };
}

export async function startStandIns({ distDir, wallet, tls, onCall }) {
  const { games, detail } = fixtures();
  const serve = (handler) => (tls ? https.createServer({ key: tls.key, cert: tls.cert }, handler) : http.createServer(handler));
  const scheme = tls ? "https" : "http";
  const state = {
    sessions: new Map([
      ["sess-valid", { betterAuthUserId: "u1", email: "player@example.test", profile: { _id: "p1", nickname: "Player", walletAddress: null, identifier: "player", role: "user" } }],
      ["sess-friend", { betterAuthUserId: "u2", email: "friend@example.test", profile: { _id: "p2", nickname: "Friend", walletAddress: null, identifier: "friend", role: "user" } }],
      ["sess-dev", { betterAuthUserId: "u3", email: "dev@example.test", profile: { _id: "p3", nickname: "Dev", walletAddress: null, identifier: "dev", role: "developer" } }],
      ["sess-admin", { betterAuthUserId: "u4", email: "admin@example.test", profile: { _id: "p4", nickname: "Admin", walletAddress: null, identifier: "admin", role: "admin" } }],
    ]),
    marketRequests: [],
    uploads: new Map(),
    authCalls: [],
    ormixBalance: 100n * 10n ** 18n,
    owned: new Set(["g1"]),
    install: new Map(),
    mutations: [],
    rawTxs: [],
    socialCallbacks: [],
    // Answers a check gives queries for a while (name -> value, or a function
    // of the arguments and the user), in place of the fixtures'.
    answers: new Map(),
  };
  const userOf = (req) => {
    const a = req.headers.authorization ?? "";
    const m = a.match(/^Bearer acc-(.+)$/);
    return m ? state.sessions.get(m[1]) ?? null : null;
  };
  const page = pageOf;
  const buildOf = () => ({ version: "1.0.0", fileSize: 1024 * 1024, installSize: 3 * 1024 * 1024, sha256: "ab".repeat(32), launchPath: "StarRunner.exe", distribution: { kind: "hosted", storageKey: "builds/star-runner-1.0.0.zip" } });
  const queries = {
    "users:getSessionUser": (a) => state.sessions.get(a.sessionToken) ?? null,
    "users:getMe": (_a, u) => (u ? { walletAddress: u.profile.walletAddress } : null),
    "games:listApproved": (a) => page(games.filter((g) => g.releaseStatus !== "upcoming"), a),
    "games:browse": (a) => page(games.filter((g) => (a.freeOnly ? g.price === 0 : true) && (a.sort === "upcoming" ? g.releaseStatus === "upcoming" : true) && (a.search ? g.title.toLowerCase().includes(a.search.toLowerCase()) : true)), a),
    "featuredGames:listFeatured": () => games.slice(0, 3).map((g) => ({ featuredId: `f${g._id}`, game: g })),
    "promotedGames:listPromoted": () => [{ promotedId: "p1", game: games[0] }],
    "topGames:topSelling": (a) => page(games.map((g, i) => ({ ...g, count: 10 - i })), a),
    "topGames:topFreeDownloaded": (a) => page(games.filter((g) => g.price === 0).map((g) => ({ ...g, count: 3 })), a),
    "topGames:topWishlisted": (a) => page([], a),
    "topGames:topMobile": (a) => page([], a),
    "games:getGameDetail": (a) => { const g = games.find((x) => x.slug === a.slug); return g ? detail(g) : null; },
    "games:getGame": (a) => games.find((g) => g._id === a.gameId) ?? null,
    "achievements:listBySlug": (a) => (games.some((g) => g.slug === a.slug) ? [{ _id: "a1", name: "First Steps", reward: "10 points" }] : null),
    "achievements:listUnlockedForUser": (_a, u) => (u ? [] : null),
    "purchases:listMyOwnedIds": (_a, u) => (u ? [...state.owned] : []),
    "purchases:listMyOwnedPlatformRows": (_a, u) => (u ? [...state.owned].map((gameId) => ({ gameId, platform: null })) : []),
    "purchases:listMyRefundedGameIds": () => [],
    "purchases:listMyLibrary": (a, u) => page(u ? games.filter((g) => state.owned.has(g._id)) : [], a),
    "wishlists:listMyWishlistIds": () => [],
    "dlc:listMyOwnedDlcKeys": () => ["dlc-key-1"],
    "dlc:listMyOwnedDlcPlatformRows": () => [],
    "libraryEntries:getPlayableInfo": (a, u) => (u && state.owned.has(a.gameId) ? { build: buildOf(), install: state.install.get(a.gameId) ?? null } : null),
    "tokens:getPriceBySymbol": (a) => ({ symbol: a.symbol, usdPrice: a.symbol === "POL" ? 0.5 : 0.02 }),
    "club:getMyClubRole": () => null,
  };
  const mutations = {
    "passwordResets:verifyAndGetToken": (a) => { if (a.otp !== "654321") throw new Error("Invalid or expired code"); return { token: "reset-tok" }; },
    "payments:createOrmixPaymentIntent": () => ({ paymentId: "pay-1", toAddress: "0x7777777777777777777777777777777777777777" }),
    "payments:failOrmixPayment": () => null,
    "payments:confirmOrmixPayment": (a) => {
      if (state.failConfirmOnce) throw ((state.failConfirmOnce = false), new Error("Transfer not found yet"));
      state.owned.add("g3");
      return { ok: true, txHash: a.txHash };
    },
    "libraryEntries:recordInstalled": (a) => { state.install.set(a.gameId, { installed: true, installedVersion: a.version, launchCommand: a.launchCommand, playtimeSeconds: 0 }); return null; },
    "users:updateProfile": (a, u) => { if (u && "walletAddress" in a) u.profile.walletAddress = a.walletAddress; return { success: true }; },
  };

  const market = marketHandler(state);
  const assetPng = fs.readFileSync(path.join(distDir, "assets", "logo.png"));
  const api = serve(async (req, res) => {
    const url = new URL(req.url, "http://x");
    if (req.method === "OPTIONS") {
      res.writeHead(204, { "access-control-allow-origin": "*", "access-control-allow-headers": "authorization, content-type", "access-control-allow-methods": "GET, POST, PUT, OPTIONS", "access-control-expose-headers": "etag" });
      return res.end();
    }
    // object storage: signed upload addresses
    if (req.method === "PUT" && url.pathname.startsWith("/upload/")) {
      const bytes = await readRaw(req);
      const key = decodeURIComponent(url.pathname.slice(8));
      const sha = crypto.createHash("sha256").update(bytes).digest("hex");
      state.uploads.set(key, { size: bytes.length, sha256: sha, contentType: req.headers["content-type"] });
      res.writeHead(200, { etag: `"${sha.slice(0, 16)}"`, "access-control-allow-origin": "*", "access-control-expose-headers": "etag" });
      return res.end();
    }
    // marketplace REST API
    if (url.pathname.startsWith("/market/")) {
      const [code, body] = market(url, req);
      return json(res, code, body);
    }
    const body = req.method === "POST" ? await readBody(req) : "";
    // hosted backend function API
    const fm = url.pathname.match(/^\/backend\/api\/(query|mutation|action)$/);
    if (fm) {
      const { path: fn, args } = JSON.parse(body);
      // A function of the backend's table, called as its kind.
      const refused = refusal(fn, fm[1]);
      if (refused) return json(res, 200, { status: "error", errorMessage: refused });
      const table = fm[1] === "query" ? queries : mutations;
      const user = userOf(req);
      if (fm[1] !== "query") {
        state.mutations.push({ fn, args });
        onCall?.(fm[1], fn);
      }
      // A query without a stand-in of its own answers from the table.
      const given = fm[1] === "query" && state.answers.has(fn) ? state.answers.get(fn) : undefined;
      const f = given !== undefined ? (typeof given === "function" ? given : () => given) : table[fn] ?? (fm[1] === "query" ? answerOf(fn) : null);
      if (!f) return json(res, 200, { status: "success", value: null });
      try {
        return json(res, 200, { status: "success", value: f(args ?? {}, user) ?? null });
      } catch (e) {
        return json(res, 200, { status: "error", errorMessage: e.message });
      }
    }
    // auth service
    if (url.pathname === "/auth/api/auth/convex/token") {
      const m = (req.headers.authorization ?? "").match(/^Bearer (.+)$/);
      return m && state.sessions.has(m[1]) ? json(res, 200, { token: `acc-${m[1]}` }) : json(res, 401, { message: "unauthorized" });
    }
    if (url.pathname === "/auth/api/auth/sign-in/social") {
      const b = JSON.parse(body);
      state.socialCallbacks.push(b.callbackURL);
      return json(res, 200, { url: `https://accounts.provider.test/authorize?provider=${b.provider}` });
    }
    if (url.pathname.startsWith("/auth/api/auth/")) {
      const b = body ? JSON.parse(body) : {};
      const what = url.pathname.slice("/auth/api/auth".length);
      state.authCalls.push({ path: what, body: b });
      if (what === "/sign-in/email") {
        if (b.email === "unverified@example.test") return json(res, 403, { code: "EMAIL_NOT_VERIFIED", message: "Email not verified" });
        if (b.email === "player@example.test" && b.password === "correct-horse") return json(res, 200, { token: "sess-valid", user: { id: "u1", email: b.email } });
        return json(res, 401, { code: "INVALID_EMAIL_OR_PASSWORD", message: "Invalid email or password" });
      }
      if (what === "/email-otp/verify-email") return b.otp === "123456" ? json(res, 200, { token: "sess-valid", user: { id: "u1", email: b.email } }) : json(res, 400, { code: "INVALID_OTP", message: "Invalid OTP" });
      if (what === "/reset-password") return b.token === "reset-tok" ? json(res, 200, { status: true }) : json(res, 400, { message: "Invalid token" });
      return json(res, 200, {});
    }
    // EVM JSON-RPC
    if (url.pathname === "/rpc") {
      const { id, method, params } = JSON.parse(body);
      const hex = (v) => "0x" + BigInt(v).toString(16);
      const r = {
        eth_getBlockByNumber: () => ({ number: "0x10", baseFeePerGas: hex(40n * GWEI) }),
        eth_gasPrice: () => hex(30n * GWEI),
        eth_getTransactionCount: () => "0x3",
        eth_estimateGas: () => hex(21000),
        eth_getBalance: () => hex(5n * 10n ** 18n),
        eth_call: () => (params[0].data.startsWith("0x313ce567") ? "0x" + (18).toString(16).padStart(64, "0") : "0x" + state.ormixBalance.toString(16).padStart(64, "0")),
        eth_sendRawTransaction: () => { state.rawTxs.push(params[0]); return keccak256(params[0]); },
        eth_getTransactionReceipt: () => ({ status: "0x1" }),
      }[method];
      return json(res, 200, r ? { jsonrpc: "2.0", id, result: r() } : { jsonrpc: "2.0", id, error: { code: -32601, message: "method not found" } });
    }
    // asset store
    if (url.pathname.startsWith("/assets-store/")) {
      res.writeHead(200, { "content-type": "image/png", "access-control-allow-origin": "*" });
      return res.end(assetPng);
    }
    json(res, 404, { message: "not found" });
  });
  const apiPort = await listen(api);
  const base = `${scheme}://127.0.0.1:${apiPort}`;
  const defaults = tableAnswers(`${base}/assets-store`);
  const answerOf = (fn) => {
    const a = defaults[fn];
    return typeof a === "function" ? a : () => a;
  };
  extendBackend(state, queries, mutations, base, games);

  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml", ".ico": "image/vnd.microsoft.icon" };
  const web = serve((req, res) => {
    const p = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let file = path.join(distDir, p);
    if (!file.startsWith(distDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(distDir, "index.html");
    res.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  const webPort = await listen(web);
  return {
    state,
    webUrl: `${scheme}://127.0.0.1:${webPort}`,
    config: {
      backendUrl: `${base}/backend`, authBase: `${base}/auth`, rpcUrl: `${base}/rpc`, assetBase: `${base}/assets-store`,
      ormixTokenAddress: "0x1111111111111111111111111111111111111111", pollMs: 300, serviceWaitMs: 1500, walletAddress: wallet,
      marketApiUrl: `${base}/market`, marketToken: MARKET_TOKEN, nftAuctionAddress: "0xa0c7100000000000000000000000000000000001",
    },
    // The backend's stand-in (function API, auth service, RPC, asset store) stopped and started again on the same port.
    stopBackend: () => new Promise((r) => { api.close(() => r()); api.closeAllConnections?.(); }),
    startBackend: () => new Promise((r) => api.listen(apiPort, "127.0.0.1", () => r())),
    close: () => { api.close(); web.close(); api.closeAllConnections?.(); web.closeAllConnections?.(); },
  };
}
