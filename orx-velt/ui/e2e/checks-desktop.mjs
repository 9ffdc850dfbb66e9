// End-to-end checks of the launcher as a user meets it on the desktop: no
// service address, a service address that answers with something else than
// the backend, the sign-in form's keys and focus, the status badges' cards,
// a stale node status, dead ends and lost data, texts and layout, and
// accessibility over the pages and dialogs a user reaches. Run from run.mjs
// with its browser and stand-ins.
import { axeCheck } from "./axe.mjs";
import { fixtures } from "./standins.mjs";

const SETTINGS = "/home/player/.config/com.ormix.launcher/settings.json";

/** Visible placeholders of the page. */
const visibleSkeletons = (page) =>
  page.evaluate(() => Array.from(document.querySelectorAll(".skeleton")).filter((e) => e.getClientRects().length > 0).length);

const WALLET = "0x000000000000000000000000000000000000bEEF";

export async function run({ check, newPage, shot, svc, assert }) {
  // A user whose profile and launcher know the same wallet.
  svc.state.sessions.set("sess-wallet", { betterAuthUserId: "u8", email: "holder@example.test", profile: { _id: "p8", nickname: "Holder", walletAddress: WALLET, identifier: "holder", role: "user" } });
  const knownWallet = (page) =>
    page.addInitScript((a) => location.protocol === "http:" && localStorage.setItem("vex-web-wallet", JSON.stringify({ state: { walletAddress: a, walletType: "embedded" }, version: 0 })), WALLET);

  /**
   * A desktop page of the user whose wallet is known and locked, with no
   * automatic unlock: the passwords tried go into `tried`; `right` unlocks,
   * any other is "Incorrect password.".
   */
  const lockedWallet = async ({ right = null, config = {} } = {}) => {
    const { ctx, page, shell } = await newPage({ desktop: true, token: "sess-wallet", config });
    await knownWallet(page);
    const tried = [];
    shell.handlers.wallet_is_unlocked = () => false;
    shell.handlers.wallet_try_auto_unlock = () => null;
    shell.handlers.wallet_unlock = (a) => {
      tried.push(a.password);
      if (right === null || a.password !== right) throw new Error("Incorrect password.");
      return WALLET;
    };
    return { ctx, page, shell, tried };
  };

  /** Waits, at most `ms`, until `cond()` (maybe async) holds; `what` names it in the failure (else its source). */
  const until = async (page, cond, ms = 10000, what = String(cond)) => {
    for (const end = Date.now() + ms; !(await cond()); ) {
      assert.ok(Date.now() < end, `waited ${ms} ms in vain for ${what}`);
      await page.waitForTimeout(50);
    }
  };

  /** A signed-in user's chat with Friend, open in the Messages panel. */
  const friendChat = async () => {
    const { ctx, page } = await newPage({ token: "sess-valid" });
    await page.goto(svc.webUrl + "/");
    await page.getByRole("button", { name: "Messages" }).click();
    const panel = page.getByRole("dialog", { name: "Communication panel" });
    await panel.getByTestId("friend-row").filter({ hasText: "Friend" }).click();
    return { ctx, page, panel };
  };

  await check("no service address: the page says so at once with where to set it, no placeholders; sign-in says so too", async () => {
    // "At once": with a wait for the service far longer than the check may
    // take, the notice shows only if it does not wait for the service.
    const { ctx, page, shell } = await newPage({ desktop: true, config: { backendUrl: "", authBase: "", settingsFile: SETTINGS, serviceWaitMs: 600_000 } });
    await page.goto(svc.webUrl + "/");
    const notice = page.getByTestId("no-service");
    await notice.waitFor();
    assert.match(await notice.innerText(), /No service address is set/);
    assert.ok((await notice.innerText()).includes(SETTINGS), "the notice names the settings file");
    assert.equal(await visibleSkeletons(page), 0);
    await shot(page, "no-service", notice);
    // Sign-in: the form names the missing address; neither the form nor a provider starts a request.
    const authCalls = svc.state.authCalls.length, social = svc.state.socialCallbacks.length;
    await page.getByRole("button", { name: "Sign In" }).click();
    const dialog = page.getByRole("dialog", { name: "Sign in" });
    await dialog.getByTestId("no-auth-service").waitFor();
    await dialog.getByLabel("Email address").fill("player@example.test");
    await dialog.getByLabel("Password", { exact: true }).fill("correct-horse");
    await dialog.getByRole("button", { name: "Sign in", exact: true }).click();
    await dialog.locator(".error-box", { hasText: "No service address is set" }).nth(1).waitFor();
    await dialog.getByRole("button", { name: "Google" }).click();
    await dialog.locator("small.error", { hasText: "No service address is set" }).waitFor();
    assert.equal(svc.state.authCalls.length, authCalls);
    assert.equal(svc.state.socialCallbacks.length, social);
    assert.ok(!shell.calls.some((c) => c.cmd === "plugin:opener|open_url"));
    await ctx.close();
  });

  await check("a service address that answers with the app's own page is not the backend: the notice with Retry", async () => {
    // The embedded origin answers every path with the app's page, as the desktop program's does.
    const { ctx, page } = await newPage({ desktop: true, config: { backendUrl: svc.webUrl, serviceWaitMs: 1500 } });
    const warnings = [];
    page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
    await page.goto(svc.webUrl + "/");
    const notice = page.getByTestId("service-unreachable");
    await notice.waitFor({ timeout: 15000 });
    await notice.getByRole("button", { name: "Retry" }).waitFor();
    assert.match(await notice.innerText(), /did not answer as the backend \(status 200, text\/html\)/);
    assert.equal(await page.getByTestId("no-service").count(), 0);
    await page.waitForTimeout(2000); // several polls: each failing query is told once
    const told = warnings.filter((w) => w.startsWith("[backend]"));
    assert.equal(new Set(told).size, told.length, `repeated warnings: ${told.join("\n")}`);
    await ctx.close();
  });

  await check("sign-in form: focus opens on the email field, what is typed at once after the click lands there, and Enter signs in by email, not with a provider", async () => {
    const { ctx, page, shell } = await newPage({ desktop: true });
    await page.goto(svc.webUrl + "/");
    const social = svc.state.socialCallbacks.length;
    await page.getByRole("button", { name: "Sign In" }).click();
    await page.keyboard.type("player@example.test");
    const dialog = page.getByRole("dialog", { name: "Sign in" });
    await dialog.getByLabel("Email address").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Email address");
    assert.equal(await dialog.getByLabel("Email address").inputValue(), "player@example.test");
    await dialog.getByLabel("Password", { exact: true }).fill("correct-horse");
    await dialog.getByLabel("Password", { exact: true }).press("Enter");
    await page.getByTestId("avatar").waitFor();
    assert.equal(svc.state.socialCallbacks.length, social, "Enter started a provider's sign-in");
    assert.ok(!shell.calls.some((c) => c.cmd === "plugin:opener|open_url"));
    assert.equal(svc.state.authCalls.at(-1).path, "/sign-in/email");
    await ctx.close();
  });

  await check("status badges: buttons whose cards open on focus and click inside the window; a stale or missing node is said", async () => {
    const { ctx, page, shell } = await newPage({ desktop: true });
    const now = Date.now();
    const reason = "The node stopped: could not reach the node manager at node.ormix.io:8080 (connection refused); next start in 20 s";
    shell.handlers.quarn_node_status = () => ({
      supported: true, loaded: true, started: true, rpcPort: 29595, state: -1, status: "NOT READY", nodeId: "", hostId: "", hostIdActive: false,
      lastError: reason, polledAt: Date.now(), rpcAnsweredAt: now - 95_000,
    });
    shell.handlers.media_server_status = () => ({ supported: true, loaded: false, installed: false, started: false, nodeId: "", bootAddr: null, rpcPort: 0, rootDir: null, lastError: null });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(svc.webUrl + "/");
    const chain = page.getByRole("button", { name: /^Chain:/ });
    await chain.waitFor();
    assert.equal((await chain.innerText()).trim(), "Chain: NO ANSWER");
    assert.equal((await page.getByRole("button", { name: /^Media:/ }).innerText()).trim(), "Media: NOT INSTALLED");
    await chain.focus();
    const card = page.getByTestId("badge-card-chain");
    await card.waitFor();
    await card.getByText("Stale: the node's RPC gives no answer").waitFor();
    await card.getByText(reason).waitFor();
    // The answer's age as the card says it, against the time the check has
    // taken since the stamp was made ("N s ago" below two minutes).
    const ago = card.getByText(/\d+ (s|min) ago/);
    await ago.waitFor();
    const [, n, unit] = (await ago.innerText()).match(/(\d+) (s|min) ago/);
    const shown = unit === "s" ? Number(n) : Number(n) * 60;
    const elapsed = (Date.now() - now) / 1000;
    const slack = unit === "s" ? 1 : 30;
    assert.ok(shown >= 95 - slack && shown <= 95 + elapsed + slack, `the card says ${n} ${unit} ago, ${elapsed.toFixed(1)} s after a stamp 95 s old`);
    // The state by its name, its number in the tooltip.
    assert.doesNotMatch(await card.innerText(), /State\s+-1/);
    const state = card.getByTestId("node-state");
    assert.equal(await state.innerText(), "NOT READY, no game chain");
    assert.equal(await state.getAttribute("title"), "State -1");
    const inside = async (loc) => {
      const b = await loc.boundingBox();
      const vp = page.viewportSize();
      assert.ok(b && b.x >= 0 && b.y >= 0 && b.x + b.width <= vp.width && b.y + b.height <= vp.height, `card at ${JSON.stringify(b)}`);
    };
    await inside(card);
    await shot(page, "node-card", card);
    await page.keyboard.press("Escape");
    await card.waitFor({ state: "detached" });
    // Click opens it too, also on a narrow window.
    await page.setViewportSize({ width: 420, height: 800 });
    await page.mouse.move(0, 0);
    await chain.click();
    await card.waitFor();
    await inside(card);
    await page.getByRole("button", { name: /^Media:/ }).focus();
    await page.getByTestId("badge-card-media").getByText("The media server is not installed with this launcher").waitFor();

    // A fresh answer shows the node's own status.
    shell.handlers.quarn_node_status = () => ({
      supported: true, loaded: true, started: true, rpcPort: 29595, state: 2, status: "STABLE", nodeId: "n1", hostId: "h1", hostIdActive: true,
      lastError: null, polledAt: Date.now(), rpcAnsweredAt: Date.now(),
    });
    await shell.emit("quarn-node-status", { state: 2, status: "STABLE", nodeId: "n1", hostId: "h1", hostIdActive: true });
    await page.getByRole("button", { name: "Chain: STABLE" }).waitFor();
    await ctx.close();
  });

  await check("status badges: a node that syncs without peers and a media server without a node say what they wait for", async () => {
    const { ctx, page, shell } = await newPage({ desktop: true });
    const peers = "peers: none answered in 95 s. The node joins through the boot node 127.0.0.1:30803 with build time 150 (the default: ORMIX_QUARN_BUILD_TIME is not set) and network id 61014 (ORMIX_QUARN_NETWORK_ID).";
    const node = "the node's id: the media server starts once the node runs and has one. The node is not started: ORMIX_QUARN_BOOT_NODE and ORMIX_QUARN_ADDR_MANAGER are not set.";
    shell.handlers.quarn_node_status = () => ({
      supported: true, loaded: true, started: true, rpcPort: 29595, state: 1, status: "INSYNC", nodeId: "n1", hostId: "", hostIdActive: false,
      lastError: null, polledAt: Date.now(), rpcAnsweredAt: Date.now(), waitingFor: peers,
    });
    shell.handlers.media_server_status = () => ({ supported: true, loaded: false, installed: true, started: false, nodeId: "", bootAddr: null, rpcPort: 0, rootDir: null, lastError: null, waitingFor: node });
    await page.goto(svc.webUrl + "/");
    const chain = page.getByRole("button", { name: "Chain: INSYNC" });
    await chain.focus();
    assert.equal(await page.getByTestId("badge-card-chain").getByTestId("node-waiting").innerText(), peers);
    const media = page.getByRole("button", { name: "Media: WAITING" });
    await media.focus();
    const card = page.getByTestId("badge-card-media");
    assert.equal(await card.getByTestId("media-waiting").innerText(), node);
    await shot(page, "media-card-waiting", card);
    await ctx.close();
  });

  await check("status badges: each node state has one name, the node's own, on the badge and in its card", async () => {
    const { ctx, page, shell } = await newPage({ desktop: true });
    const status = (state, text) => ({
      supported: true, loaded: true, started: true, rpcPort: 29595, state, status: text, nodeId: "n1", hostId: "h1", hostIdActive: state === 3,
      lastError: null, polledAt: Date.now(), rpcAnsweredAt: Date.now(),
    });
    shell.handlers.quarn_node_status = () => status(1, "INSYNC");
    await page.goto(svc.webUrl + "/");
    const chain = page.getByRole("button", { name: /^Chain:/ });
    await chain.waitFor();
    for (const [state, text, name] of [[1, "INSYNC", "INSYNC"], [2, "STABLE", "STABLE"], [3, "STABLE", "STABLE, host account open"], [0, "NOT READY", "NOT READY"]]) {
      shell.handlers.quarn_node_status = () => status(state, text);
      await shell.emit("quarn-node-status", { state, status: text, nodeId: "n1", hostId: "h1", hostIdActive: state === 3 });
      await page.getByRole("button", { name: `Chain: ${text}` }).waitFor();
      await chain.focus();
      const shown = page.getByTestId("badge-card-chain").getByTestId("node-state");
      await shown.waitFor();
      assert.equal(await shown.innerText(), name, `state ${state}`);
      assert.ok(name.startsWith(text), `state ${state}: the card's "${name}" is not the badge's "${text}"`);
      await page.keyboard.press("Escape");
      await chain.evaluate((e) => e.blur());
    }
    await ctx.close();
  });

  await check("desktop dead ends: signed out the wallet card offers sign-in; a failed balance read says so with Retry", async () => {
    const a = await newPage({ desktop: true });
    await a.page.goto(svc.webUrl + "/connect-wallet");
    const card = a.page.locator(".card", { hasText: "Sign In First" });
    await card.getByRole("button", { name: "Sign In" }).click();
    await a.page.getByRole("dialog", { name: "Sign in" }).waitFor();
    await a.ctx.close();

    // The chain endpoint answers with a page instead of JSON-RPC.
    const { ctx, page } = await newPage({ desktop: true, token: "sess-wallet", config: { rpcUrl: svc.webUrl + "/rpc" } });
    await knownWallet(page);
    await page.goto(svc.webUrl + "/account/wallet");
    const err = page.getByTestId("balance-error");
    await err.waitFor({ timeout: 20000 });
    assert.match(await err.innerText(), /Balances could not be read/);
    assert.equal(await page.getByTestId("balance-POL").count(), 0, "no balance is shown for a failed read");
    await err.getByRole("button", { name: "Retry" }).click();
    await err.waitFor({ timeout: 20000 });
    await ctx.close();
  });

  await check("the seed phrase of a created wallet cannot be dismissed before it is saved", async () => {
    // A user whose profile has no wallet yet.
    svc.state.sessions.set("sess-seed", { betterAuthUserId: "u9", email: "seed@example.test", profile: { _id: "p9", nickname: "Seed", walletAddress: null, identifier: "seed", role: "user" } });
    const { ctx, page, shell } = await newPage({ desktop: true, token: "sess-seed" });
    const phrase = "abandon ability able about above absent absorb abstract absurd abuse access accident";
    shell.handlers.wallet_has_wallet = () => false;
    shell.handlers.wallet_is_unlocked = () => false;
    shell.handlers.wallet_try_auto_unlock = () => null;
    shell.handlers.wallet_create = () => ({ address: "0x000000000000000000000000000000000000c0De", mnemonic: phrase });
    await page.goto(svc.webUrl + "/connect-wallet");
    await page.getByTestId("avatar").waitFor();
    await page.getByRole("button", { name: "Connect Wallet" }).first().click();
    const setup = page.getByRole("dialog", { name: "Wallet setup" });
    await page.getByRole("dialog", { name: "Connect Wallet" }).getByRole("button").filter({ hasText: /wallet/i }).first().click();
    await setup.waitFor();
    await setup.getByLabel("Password", { exact: true }).fill("wallet-pass-1");
    await setup.getByLabel("Confirm Password").fill("wallet-pass-1");
    await setup.getByRole("button", { name: "Continue" }).click();
    await setup.getByRole("button", { name: "Generate Wallet" }).click();
    await setup.getByText("1. abandon").waitFor();
    await shot(page, "wallet-backup", setup.getByText("1. abandon"));
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5); // the backdrop
    await page.waitForTimeout(300);
    assert.equal(await setup.isVisible(), true, "the phrase was dropped");
    assert.equal(await setup.getByRole("button", { name: "Close" }).count(), 0);
    await setup.getByLabel("I've saved it").check();
    await page.keyboard.press("Escape");
    await setup.waitFor({ state: "detached" });
    await ctx.close();
  });

  await check("texts and layout: Amoy, an opaque sticky header, a one-row nav at 800 px, hero arrows beside the title with a pause control", async () => {
    const { ctx, page } = await newPage({ motion: true });
    await page.setViewportSize({ width: 800, height: 700 });
    await page.goto(svc.webUrl + "/");
    const header = page.locator("header.header");
    await header.waitFor();
    const h = await header.boundingBox();
    assert.ok(h.height < 70, `the header is ${h.height} px high`);
    assert.equal(await header.evaluate((e) => e.scrollWidth <= e.clientWidth), true, "the header overflows");
    await page.getByRole("button", { name: "Open menu" }).waitFor();
    const bg = await header.evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.ok(!/rgba\(.*,\s*0(\.\d+)?\)$/.test(bg) && bg !== "transparent", `header background ${bg}`);

    await page.setViewportSize({ width: 1280, height: 800 });
    const hero = page.getByTestId("hero");
    await hero.hover();
    const title = hero.getByRole("heading", { level: 1 });
    for (const name of ["Previous slide", "Next slide"]) {
      const a = await hero.getByRole("button", { name }).boundingBox(), t = await title.boundingBox();
      const overlap = a.x < t.x + t.width && t.x < a.x + a.width && a.y < t.y + t.height && t.y < a.y + a.height;
      assert.ok(!overlap, `${name} covers the title`);
    }
    const text = await title.innerText();
    await page.getByRole("button", { name: "Pause slides" }).click();
    await page.mouse.move(0, 0);
    await page.locator("body").focus();
    await page.waitForTimeout(6500);
    assert.equal(await title.innerText(), text, "a paused hero turned");
    await page.getByRole("button", { name: "Play slides" }).waitFor();
    await ctx.close();

    const w = await newPage({ desktop: true, token: "sess-wallet" });
    await knownWallet(w.page);
    await w.page.goto(svc.webUrl + "/account/wallet");
    await w.page.getByRole("row", { name: /POL/ }).getByRole("button", { name: "Send" }).click();
    // The test network's name as the send dialog gives it on this environment.
    await w.page.getByRole("dialog", { name: "Send Token" }).getByText("Polygon Aomy").first().waitFor();
    await w.ctx.close();
  });

  await check("keyboard: a skip link leads to the main content", async () => {
    const { ctx, page } = await newPage();
    await page.goto(svc.webUrl + "/");
    await page.getByRole("heading", { name: "New Releases" }).waitFor();
    await page.keyboard.press("Tab");
    const skip = page.getByRole("link", { name: "Skip to content" });
    assert.equal(await skip.evaluate((e) => e === document.activeElement), true);
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "main");
    assert.equal(await page.getByRole("main").count(), 1);
    await ctx.close();
  });

  await check("wallet unlock: focus opens on the password, Enter there unlocks, a wrong password is announced, Escape gives the focus back to Unlock", async () => {
    const { ctx, page, tried } = await lockedWallet();
    await page.goto(svc.webUrl + "/connect-wallet");
    await page.getByTestId("wallet-card").getByRole("button", { name: "Unlock" }).click();
    const dialog = page.getByRole("dialog", { name: "Connect Wallet" });
    await dialog.waitFor();
    const field = dialog.getByLabel("Wallet password…");
    await field.waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Wallet password…");
    await page.keyboard.type("not-it");
    await page.keyboard.press("Enter");
    const error = dialog.getByRole("alert");
    await error.waitFor();
    assert.equal(await error.innerText(), "Incorrect password.");
    assert.deepEqual(tried, ["not-it"]);
    assert.equal(await dialog.isVisible(), true, "Enter closed the dialog");
    await axeCheck(page, "the unlock dialog with its error");
    // Escape closes it and gives the focus back to the button that opened it.
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Unlock");
    await ctx.close();
  });

  await check("wallet unlock: what is typed at once while the wallet is checked is kept, and Enter unlocks after the check", async () => {
    for (const ms of [0, 300, 1500]) {
      const { ctx, page, shell, tried } = await lockedWallet();
      shell.handlers.wallet_has_wallet = () => new Promise((r) => setTimeout(() => r(true), ms));
      await page.goto(svc.webUrl + "/connect-wallet");
      await page.getByTestId("wallet-card").getByRole("button", { name: "Unlock" }).click();
      await page.keyboard.type("abc");
      await page.keyboard.press("Enter");
      const dialog = page.getByRole("dialog", { name: "Connect Wallet" });
      await dialog.getByRole("alert").waitFor();
      assert.deepEqual(tried, ["abc"], `typed at once with a check of ${ms} ms`);
      assert.equal(await dialog.getByLabel("Wallet password…").inputValue(), "abc");
      assert.equal(await dialog.isVisible(), true, `Enter closed the dialog (check of ${ms} ms)`);
      await ctx.close();
    }
  });

  await check("keys typed at once after the click that opens a dialog shown 300 ms late land in its fields in order: the sign-in and the unlock", async () => {
    // The sign-in dialog: the e-mail address, Tab, the password and Enter, all
    // typed while the dialog is held back; the stand-ins sign in only that user
    // with that password.
    const s = await newPage({ config: { dialogHoldMs: 300 } });
    await s.page.goto(svc.webUrl + "/");
    await s.page.getByRole("button", { name: "Sign In" }).click();
    await s.page.keyboard.type("player@example.test");
    await s.page.keyboard.press("Tab");
    await s.page.keyboard.type("correct-horse");
    await s.page.keyboard.press("Enter");
    assert.equal(await s.page.getByRole("dialog").count(), 0, "the dialog was not held back while the keys were typed");
    await s.page.getByTestId("avatar").waitFor();
    await s.ctx.close();

    // The unlock dialog of the wallet card: the password and Enter.
    const { ctx, page, tried } = await lockedWallet({ right: "right-password-15", config: { dialogHoldMs: 300 } });
    await page.goto(svc.webUrl + "/connect-wallet");
    await page.getByTestId("wallet-card").getByRole("button", { name: "Unlock" }).click();
    await page.keyboard.type("right-password-15");
    await page.keyboard.press("Enter");
    assert.equal(await page.getByRole("dialog").count(), 0, "the dialog was not held back while the keys were typed");
    for (let i = 0; i < 100 && tried.length === 0; i++) await page.waitForTimeout(50);
    assert.deepEqual(tried, ["right-password-15"]);
    await page.getByRole("dialog", { name: "Connect Wallet" }).waitFor({ state: "detached" });
    await ctx.close();
  });

  await check("keys typed at once into a dialog shown 300 ms late that fills its fields when its data comes, or changes its stage, land as typed after it showed", async () => {
    // Edit Profile fills its form from the profile, which comes after the
    // dialog (200 ms more here): Tab three times from Close (past the cover's
    // and the photo's choosers) reaches the Name and selects it, so "abcd"
    // replaces the name.
    const s = await newPage({ token: "sess-valid", config: { dialogHoldMs: 300 } });
    await s.page.route("**/backend/api/query", async (route) => {
      if (route.request().postDataJSON()?.path === "users:getMe") await new Promise((r) => setTimeout(r, 200));
      return route.continue();
    });
    await s.page.goto(svc.webUrl + "/account");
    await s.page.getByRole("main").getByRole("button", { name: "Edit Profile" }).click();
    for (let i = 0; i < 3; i++) await s.page.keyboard.press("Tab");
    await s.page.keyboard.type("abcd");
    assert.equal(await s.page.getByRole("dialog").count(), 0, "the dialog was not held back while the keys were typed");
    const name = s.page.getByRole("dialog", { name: "Edit Profile" }).getByLabel("Name");
    await s.page.getByRole("dialog", { name: "Edit Profile" }).getByLabel("Bio").waitFor();
    for (let i = 0; i < 100 && (await name.inputValue()) !== "abcd"; i++) await s.page.waitForTimeout(50);
    assert.equal(await name.inputValue(), "abcd", "the Name after Tab ×3 and abcd");
    assert.equal(await name.evaluate((e) => e === document.activeElement), true, "the focus is not on the Name");
    await s.ctx.close();

    // Connect Wallet without a wallet: its check ends on Set Up Wallet, which
    // Enter presses; the new password goes into the set-up's Password.
    svc.state.sessions.set("sess-nowallet", { betterAuthUserId: "u11", email: "nowallet@example.test", profile: { _id: "p11", nickname: "Nowallet", walletAddress: null, identifier: "nowallet", role: "user" } });
    const { ctx, page, shell } = await newPage({ desktop: true, token: "sess-nowallet", config: { dialogHoldMs: 300 } });
    shell.handlers.wallet_has_wallet = () => new Promise((r) => setTimeout(() => r(false), 100));
    shell.handlers.wallet_is_unlocked = () => false;
    shell.handlers.wallet_try_auto_unlock = () => null;
    await page.goto(svc.webUrl + "/connect-wallet");
    await page.getByTestId("avatar").waitFor();
    await page.getByRole("button", { name: "Connect Wallet" }).first().click();
    await page.keyboard.press("Enter");
    await page.keyboard.type("new-password-1");
    assert.equal(await page.getByRole("dialog").count(), 0, "the dialog was not held back while the keys were typed");
    const setup = page.getByRole("dialog", { name: "Wallet setup" });
    await setup.waitFor();
    const pw = setup.getByLabel("Password", { exact: true });
    for (let i = 0; i < 100 && (await pw.inputValue()) !== "new-password-1"; i++) await page.waitForTimeout(50);
    assert.equal(await pw.inputValue(), "new-password-1");
    await ctx.close();
  });

  await check("keys typed at once past the page's bound are said in the dialog, and a dialog later than the page's wait gets them all, none reaching the page behind", async () => {
    // 250 characters while the sign-in dialog is held back 4 s: the first 200 land, the dialog says 50 were not kept.
    const a = await newPage({ config: { dialogHoldMs: 4000 } });
    await a.page.goto(svc.webUrl + "/");
    await a.page.getByRole("button", { name: "Sign In" }).click();
    await a.page.keyboard.type("k".repeat(250));
    assert.equal(await a.page.getByRole("dialog").count(), 0, "the dialog was not held back while the keys were typed");
    const notice = a.page.getByRole("dialog").getByTestId("keys-not-kept");
    await notice.waitFor({ timeout: 20000 });
    assert.match(await notice.innerText(), /^50 keys typed before this dialog appeared were not kept \(at most 200 are\)/);
    assert.equal(await a.page.getByRole("dialog").getByLabel("Email address").inputValue(), "k".repeat(200));
    await a.ctx.close();

    // The dialog held back 6.5 s, past the page's 5 s wait: the page says
    // that what is typed waits for it, and every key goes into it.
    const b = await newPage({ config: { dialogHoldMs: 6500 } });
    await b.page.goto(svc.webUrl + "/");
    const opener = b.page.getByRole("button", { name: "Sign In" });
    await opener.evaluate((e) => e.addEventListener("keydown", () => (window.__openerKeys = (window.__openerKeys ?? 0) + 1)));
    await opener.click();
    await b.page.keyboard.type("typed-");
    await b.page.getByText("The dialog is taking long to open").waitFor({ timeout: 6000 });
    await b.page.keyboard.type("late");
    const email = b.page.getByRole("dialog").getByLabel("Email address");
    await email.waitFor({ timeout: 20000 });
    for (let i = 0; i < 100 && (await email.inputValue()) !== "typed-late"; i++) await b.page.waitForTimeout(50);
    assert.equal(await email.inputValue(), "typed-late");
    assert.equal(await b.page.evaluate(() => window.__openerKeys ?? 0), 0, "keys reached the button behind the dialog");
    await b.page.getByText("The dialog is taking long to open").waitFor({ state: "detached" });
    await b.ctx.close();
  });

  /**
   * Holds the backend's answers to the queries named in `late` back `ms`
   * milliseconds, or until the promise `ms` resolves (the others answer at
   * once); gives how many of them have been answered so far.
   */
  const lateQueries = async (page, late, ms) => {
    let answered = 0;
    await page.route("**/backend/api/query", async (route) => {
      if (!late.includes(route.request().postDataJSON()?.path)) return route.continue().catch(() => {});
      await (typeof ms === "number" ? new Promise((r) => setTimeout(r, ms)) : ms);
      await route.continue().catch(() => {});
      answered++;
    });
    return () => answered;
  };
  /** The backend mutations named `fn` made since `from` (an index into the stand-ins' record). */
  const madeSince = (from, fn) => svc.state.mutations.slice(from).filter((m) => m.fn === fn).length;
  /** Counts the keys that reach `opener` (a locator) from now, in the page's `window.__openerKeys`. */
  const countKeysAt = (opener) => opener.evaluate((e) => ((window.__openerKeys = 0), e.addEventListener("keydown", () => window.__openerKeys++)));
  const keysAtOpener = (page) => page.evaluate(() => window.__openerKeys ?? 0);

  await check("keys typed at once into a dialog that shows a loading stage first (Join Club, Developer request, Author, Post) wait for what it loads and act on that, its data at once or 1.5 s late; the keys after one that closes it go nowhere", async () => {
    const post = { id: "post-keys", clubId: "club1", threadId: "t1", title: "Keys", content: "A post for the keys", createdAt: Date.now(), media: [], ogData: [], author: { id: "p2", nickname: "Friend" }, likes: new Set(), comments: [] };
    svc.state.posts.push(post);
    // The player is no member of the club here: its page offers Join Club.
    svc.state.answers.set("club:getMyClubRole", () => null);
    try {
      /**
       * Opens a dialog from the page at PATH by a click on OPENER (a
       * function of the page giving a locator), its QUERY answered MS late,
       * types KEYS at once (Playwright key names; a text for one that is not
       * a key name), and waits for `done` (a function of the page and the
       * stand-ins' record length before); checks `then` on the outcome.
       */
      const round = async ({ name, path, opener, query, keys, done, then }, ms) => {
        const { ctx, page } = await newPage({ token: "sess-valid" });
        await page.goto(svc.webUrl + path);
        const button = opener(page);
        await button.waitFor();
        await countKeysAt(button);
        await lateQueries(page, [query], ms);
        const from = svc.state.mutations.length;
        await button.click();
        for (const k of keys) await (/^[A-Z][a-z]*$/.test(k) ? page.keyboard.press(k) : page.keyboard.type(k));
        const what = `${name} with its data ${ms} ms late`;
        await until(page, () => done(page, from), 10000, `${what}: the keys to do what they do once it has loaded`);
        await then?.(page, from, what);
        assert.equal(await keysAtOpener(page), 0, `${what}: keys reached the button behind the dialog`);
        await ctx.close();
      };
      const dialog = (page, name) => page.getByRole("dialog", { name });
      const ROUNDS = [
        // Tab from Close past Cancel to Join Club, and Enter.
        { name: "Join Club", path: "/games/star-runner/community", opener: (p) => p.getByRole("main").getByRole("button", { name: "Join Club" }), query: "club:getClub", keys: ["Tab", "Tab", "Enter"],
          done: async (p, from) => madeSince(from, "club:joinClub") === 1 && (await dialog(p, "Join Club").getByRole("heading", { name: "Request sent" }).count()) === 1 },
        // Tab from Close to the organization's name, and the name.
        { name: "Developer request", path: "/developer/request", opener: (p) => p.getByRole("button", { name: "Sign up Today" }).first(), query: "developers:getMyDeveloperRequest", keys: ["Tab", "Acme Games"],
          done: async (p) => (await dialog(p, "Become a developer").getByLabel("Organization name").inputValue().catch(() => "")) === "Acme Games",
          then: async (p, _from, what) => assert.equal(await dialog(p, "Become a developer").getByLabel("Organization name").evaluate((e) => e === document.activeElement), true, `${what}: the focus left the name`) },
        // Tab from Close past the profile's link to Remove from Friend, and Enter.
        { name: "Author", path: "/community", opener: (p) => p.getByTestId("post-card").filter({ hasText: "A post for the keys" }).getByRole("button", { name: "Friend", exact: true }), query: "users:getAuthorInfo", keys: ["Tab", "Tab", "Enter"],
          done: async (p, from) => madeSince(from, "friends:removeFriend") === 1 && (await dialog(p, "Author").getByRole("button", { name: "Add Friend" }).count()) === 1 },
        // Tab from Close past Like to Bookmark, and Enter.
        { name: "Post", path: "/community", opener: (p) => p.getByTestId("post-card").filter({ hasText: "A post for the keys" }).getByTestId("post-content"), query: "post:getPostDetail", keys: ["Tab", "Tab", "Enter"],
          done: async (p, from) => madeSince(from, "post:togglePostBookmark") === 1,
          then: async (p, from, what) => {
            assert.equal(madeSince(from, "post:togglePostLike"), 0, `${what}: Like pressed`);
            assert.equal(await dialog(p, "Post").getByRole("button", { name: "Bookmark" }).evaluate((e) => e === document.activeElement), true, `${what}: the focus is not on Bookmark`);
          } },
      ];
      // Every round, then what failed in them.
      const failed = [];
      for (const r of ROUNDS) for (const ms of [0, 1500]) await round(r, ms).catch((e) => failed.push(e.message));
      assert.deepEqual(failed, []);

      // Tab to Cancel and Enter close Join Club: the Enter after them is
      // dropped (it pressed Join Club behind it, which opened the dialog again).
      const { ctx, page } = await newPage({ token: "sess-valid" });
      await page.goto(svc.webUrl + "/games/star-runner/community");
      const join = page.getByRole("main").getByRole("button", { name: "Join Club" });
      await join.waitFor();
      await countKeysAt(join);
      const answered = await lateQueries(page, ["club:getClub"], 1500);
      await join.click();
      for (const k of ["Tab", "Enter", "Enter"]) await page.keyboard.press(k);
      await until(page, async () => answered() > 0 && (await page.getByRole("dialog").count()) === 0, 10000, "the club's answer and Cancel");
      assert.equal(await join.evaluate((e) => e === document.activeElement), true, "Cancel did not give the focus back to Join Club");
      assert.equal(await keysAtOpener(page), 0, "the keys after Cancel reached Join Club behind the dialog");
      assert.equal(await page.getByRole("dialog").count(), 0, "a dialog open after Cancel");
      await ctx.close();
    } finally {
      svc.state.posts = svc.state.posts.filter((p) => p !== post);
      svc.state.answers.delete("club:getMyClubRole");
    }
  });

  await check("a dialog shown but not ready past the page's wait keeps the keys typed at once, its notice showing, until it is (Edit Profile's fill, Connect Wallet's check), and a fill keeps what was typed into a field", async () => {
    // Each dialog's data comes only once the notice shows (5 s after the opening).
    const notice = (page) => page.getByText("The dialog is taking long to open");
    /**
     * Edit Profile opened on a page whose profile (which the page reads too)
     * comes only once `answer` is called, after the dialog shows with the
     * notice; `type` types at once after the click.
     */
    const lateProfile = async (type) => {
      let answer;
      const s = await newPage({ token: "sess-valid" });
      await lateQueries(s.page, ["users:getMe"], new Promise((r) => (answer = r)));
      await s.page.goto(svc.webUrl + "/account");
      const edit = s.page.getByRole("main").getByRole("button", { name: "Edit Profile" });
      await edit.click();
      await type(s.page);
      const d = s.page.getByRole("dialog", { name: "Edit Profile" });
      await d.waitFor();
      await notice(s.page).waitFor({ timeout: 20000 });
      return { ...s, d, name: d.getByLabel("Name"), answer };
    };
    // Tab three times and "abcd" wait for the fill, then replace the name.
    const a = await lateProfile(async (page) => {
      for (let i = 0; i < 3; i++) await page.keyboard.press("Tab");
      await page.keyboard.type("abcd");
    });
    assert.equal(await a.name.inputValue(), "", "the keys were typed into the dialog before its profile came");
    a.answer();
    await until(a.page, async () => (await a.name.inputValue()) === "abcd", 10000, "the Name abcd after the fill");
    await notice(a.page).waitFor({ state: "detached" });
    await a.ctx.close();
    // A click into the Name once the notice shows (which ends the holding)
    // and a name typed there: the fill keeps it.
    const b = await lateProfile(async () => {});
    await b.name.click();
    await b.page.keyboard.type("Typed name");
    b.answer();
    await b.d.getByRole("button", { name: "Save Changes" }).and(b.page.locator(":enabled")).waitFor({ timeout: 10000 }); // the profile has come
    assert.equal(await b.name.inputValue(), "Typed name");
    await b.ctx.close();

    // Connect Wallet, its check for a wallet ending only after the notice:
    // the password, Tab past the show button to Connect Wallet and Enter wait
    // for the check, then unlock (they pressed Close).
    const { ctx, page, shell, tried } = await lockedWallet({ right: "right-password-15" });
    await page.goto(svc.webUrl + "/connect-wallet");
    const unlock = page.getByTestId("wallet-card").getByRole("button", { name: "Unlock" });
    await unlock.waitFor();
    let checked;
    shell.handlers.wallet_has_wallet = () => new Promise((r) => (checked = () => r(true)));
    await unlock.click();
    await page.keyboard.type("right-password-15");
    for (const k of ["Tab", "Tab", "Enter"]) await page.keyboard.press(k);
    const w = page.getByRole("dialog", { name: "Connect Wallet" });
    await w.getByTestId("wallet-checking").waitFor();
    await notice(page).waitFor({ timeout: 20000 });
    assert.equal(await w.count(), 1, "the dialog closed while it checked");
    assert.deepEqual(tried, [], "a password tried before the check ended");
    checked();
    await until(page, () => tried.length > 0, 10000, "the password to be tried");
    assert.deepEqual(tried, ["right-password-15"]);
    await w.waitFor({ state: "detached" });
    await ctx.close();
  });

  await check("the game page's gallery: every thumbnail is a button that Tab reaches and Enter or Space opens", async () => {
    const items = [1, 2, 3].map((k) => ({ _id: `gm${k}`, kind: "image", storageKey: `banners/g${k}.png`, order: k }));
    svc.state.answers.set("games:getGameDetail", (args) => {
      const g = fixtures().games.find((x) => x.slug === args.slug);
      return g ? { ...fixtures().detail(g), media: items } : null;
    });
    try {
      const { ctx, page } = await newPage();
      await page.goto(svc.webUrl + "/games/star-runner");
      const thumbs = page.getByRole("button", { name: /^Show item \d of 3$/ });
      await thumbs.nth(2).waitFor();
      const banner = () => page.locator("img.banner").getAttribute("src");
      assert.match(await banner(), /banners\/g1\.png$/);
      await page.getByRole("button", { name: "Next" }).focus();
      for (const [k, key] of [[1, "Enter"], [2, " "], [3, "Enter"]]) {
        await page.keyboard.press("Tab");
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), `Show item ${k} of 3`, `Tab to thumbnail ${k}`);
        await page.keyboard.press(key === " " ? "Space" : key);
        assert.match(await banner(), new RegExp(`banners/g${k}\\.png$`), `${key} on thumbnail ${k}`);
        assert.equal(await thumbs.nth(k - 1).getAttribute("aria-current"), "true");
      }
      await ctx.close();
    } finally {
      svc.state.answers.delete("games:getGameDetail");
    }
  });

  await check("a wallet address the profile refuses: the dialog stays with the backend's message beside Connect Wallet, no wallet is kept, and the next try links it", async () => {
    svc.state.sessions.set("sess-refused", { betterAuthUserId: "u10", email: "refused@example.test", profile: { _id: "p10", nickname: "Refused", walletAddress: null, identifier: "refused", role: "user" } });
    const { ctx, page, shell } = await newPage({ desktop: true, token: "sess-refused" });
    const address = "0x000000000000000000000000000000000000fACE";
    shell.handlers.wallet_is_unlocked = () => false;
    shell.handlers.wallet_try_auto_unlock = () => address;
    shell.handlers.wallet_unlock = () => address;
    // The backend refuses the profile's new address until `refuse` is cleared.
    let refuse = true, refused = 0;
    await page.route("**/backend/api/mutation", (route) => {
      if (!refuse || route.request().postDataJSON()?.path !== "users:updateProfile") return route.continue();
      refused++;
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ status: "error", errorMessage: "This wallet is linked to another account" }) });
    });
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("vex-web-wallet") ?? "null")?.state?.walletAddress ?? null);
    await page.goto(svc.webUrl + "/connect-wallet");
    await page.getByRole("heading", { name: "Connect Your Wallet" }).waitFor();
    // The automatic unlock's link is refused: the dialog asks for the password, with the refusal beside Connect Wallet.
    await page.getByRole("button", { name: "Connect Wallet" }).first().click();
    const dialog = page.getByRole("dialog", { name: "Connect Wallet" });
    const error = dialog.getByTestId("unlock-error");
    await error.waitFor();
    assert.equal(await error.innerText(), "This wallet is linked to another account");
    const connect = dialog.getByRole("button", { name: "Connect Wallet" });
    assert.equal(await error.evaluate((e, c) => e.previousElementSibling === c, await connect.elementHandle()), true, "the refusal is not beside Connect Wallet");
    await shot(page, "wallet-link-refused", [connect, error]);
    // The password's link is refused too; the launcher keeps no wallet the profile does not hold.
    await dialog.getByLabel("Wallet password…").fill("wallet-pass-1");
    await connect.click();
    for (let i = 0; i < 50 && refused < 2; i++) await page.waitForTimeout(100);
    assert.equal(refused, 2);
    await page.waitForFunction(() => document.querySelector('[data-testid="unlock-error"]')?.textContent === "This wallet is linked to another account");
    assert.equal(await stored(), null);
    assert.equal(svc.state.sessions.get("sess-refused").profile.walletAddress, null);
    // Taken on the next try: the dialog closes and the card shows the wallet.
    refuse = false;
    await connect.click();
    await dialog.waitFor({ state: "detached" });
    await page.getByTestId("wallet-card").getByText("0x0000…fACE").waitFor();
    assert.equal(svc.state.sessions.get("sess-refused").profile.walletAddress, address);
    assert.equal(await stored(), address);
    await ctx.close();
  });

  await check("chat attachment: Tab reaches the attach button and Enter or Space opens the chooser; the file chosen is shown", async () => {
    const { ctx, page, panel } = await friendChat();
    await panel.getByRole("button", { name: "Emoji" }).focus();
    await page.keyboard.press("Tab");
    const attach = panel.getByRole("button", { name: "Attach image or video" });
    assert.equal(await attach.evaluate((e) => e === document.activeElement), true, "Tab from Emoji reaches Attach");
    // The browser opens one chooser at a time: each gets its file before the
    // next key. The choosers are taken from the start (a listener added only
    // with the key press may come after the chooser).
    const choosers = [];
    page.on("filechooser", (c) => choosers.push(c));
    await page.evaluate(() => 0); // the interception is on before the keys
    for (const key of ["Enter", "Space"]) {
      const seen = choosers.length;
      await page.keyboard.press(key);
      for (let i = 0; i < 150 && choosers.length === seen; i++) await page.waitForTimeout(100);
      assert.equal(choosers.length, seen + 1, `${key} on Attach opens the file chooser`);
      const chooser = choosers[seen];
      assert.equal(chooser.isMultiple(), false);
      const name = `${key.toLowerCase()}.png`;
      await chooser.setFiles({ name, mimeType: "image/png", buffer: Buffer.from("89504e470d0a1a0a", "hex") });
      await panel.getByText(name).waitFor();
      await panel.getByRole("button", { name: "Remove attachment" }).click();
      await panel.getByText(name).waitFor({ state: "detached" });
      await attach.focus();
    }
    await ctx.close();
  });

  await check("accessibility: no critical or serious axe-core violation on the pages and dialogs a user reaches", async () => {
    const pages = [
      ["/", "New Releases"],
      ["/browse", null],
      ["/games/star-runner", null],
      ["/marketplace", null],
      ["/community", null],
      ["/exchange", null],
      ["/extension", null],
      ["/connect-wallet", null],
      ["/developer/request", null],
      ["/account/library", null],
      ["/account/wallet", null],
      ["/account", null],
    ];
    const { ctx, page } = await newPage({ desktop: true, token: "sess-wallet" });
    for (const [url, heading] of pages) {
      await page.goto(svc.webUrl + url);
      await page.waitForLoadState("networkidle").catch(() => {});
      if (heading) await page.getByRole("heading", { name: heading }).waitFor();
      await page.waitForTimeout(500);
      await axeCheck(page, url);
    }
    // Dialogs: the legal pages, sending, wallet setup.
    const dialogs = [
      ["/", (p) => p.getByRole("button", { name: "Privacy Policy" }).click(), "Privacy Policy"],
      ["/", (p) => p.getByRole("button", { name: "Terms of Service" }).click(), "Terms of Service"],
      ["/account/wallet", async (p) => (await p.getByTestId("balance-POL").waitFor(), await p.getByRole("row", { name: /POL/ }).getByRole("button", { name: "Send" }).click()), "Send Token"],
      ["/account/wallet", (p) => p.getByRole("button", { name: "Switch Wallet" }).click(), "Wallet setup"],
    ];
    await knownWallet(page);
    for (const [url, opener, label] of dialogs) {
      await page.goto(svc.webUrl + url);
      await opener(page);
      await page.getByRole("dialog", { name: label }).waitFor();
      await page.waitForTimeout(300);
      await axeCheck(page, `dialog ${label}`);
    }
    await ctx.close();
    const out = await newPage({ desktop: true });
    await out.page.goto(svc.webUrl + "/");
    await out.page.getByRole("button", { name: "Sign In" }).click();
    await out.page.getByRole("dialog", { name: "Sign in" }).getByLabel("Email address").waitFor();
    await axeCheck(out.page, "dialog Auth");
    await out.page.getByRole("dialog").getByRole("button", { name: "Sign up" }).click();
    await out.page.getByLabel("Full name").waitFor();
    await axeCheck(out.page, "dialog Auth sign-up");
    await out.ctx.close();
  });

  await check("update check: none and no failure without an update endpoint; asked and offered with one", async () => {
    const a = await newPage({ desktop: true });
    const warnings = [];
    a.page.on("console", (m) => ["warning", "error"].includes(m.type()) && warnings.push(m.text()));
    await a.page.goto(svc.webUrl + "/");
    await a.page.getByRole("heading", { name: "New Releases" }).waitFor();
    // The start-up effects have run once the page listens for the wallet's notices.
    await until(a.page, () => a.shell.calls.some((c) => c.cmd === "plugin:event|listen" && c.args.event === "wallet-notice"));
    await a.page.waitForTimeout(500);
    assert.deepEqual(a.shell.calls.filter((c) => c.cmd.startsWith("plugin:updater|")), []);
    assert.deepEqual(warnings.filter((w) => /updat/i.test(w)), []);
    await a.ctx.close();

    const endpoint = "https://updates.example.test/launcher/update/{{target}}/{{arch}}/{{current_version}}";
    const b = await newPage({ desktop: true, config: { updaterUrl: endpoint } });
    const asked = [];
    b.shell.handlers["plugin:updater|check"] = () => ({ rid: 5, currentVersion: "0.1.7", version: "0.2.0", body: "Faster downloads" });
    b.shell.handlers["plugin:dialog|message"] = (m) => (asked.push(m), "Later");
    b.shell.handlers["plugin:resources|close"] = () => null;
    await b.page.goto(svc.webUrl + "/");
    await until(b.page, () => b.shell.calls.some((c) => c.cmd === "plugin:resources|close"));
    assert.equal(b.shell.calls.filter((c) => c.cmd === "plugin:updater|check").length, 1);
    assert.match(asked[0]?.message ?? "", /Version 0\.2\.0 is available \(you have 0\.1\.7\)/);
    assert.deepEqual(b.shell.calls.find((c) => c.cmd === "plugin:resources|close").args, { rid: 5 });
    await b.ctx.close();
  });

  /**
   * The keyboard and pointer behaviour of a menu button: it says it opens a
   * menu and whether it is open; Enter opens it on the first item, the arrow
   * keys move circularly, Home and End go to the ends, Escape closes and puts
   * focus back on the button, ArrowUp opens on the last item, and a click
   * outside closes it.
   */
  async function menuBehaves(page, button, menuName, outside) {
    assert.equal(await button.getAttribute("aria-haspopup"), "menu");
    assert.equal(await button.getAttribute("aria-expanded"), "false");
    const menu = page.getByRole("menu", { name: menuName });
    const items = menu.getByRole("menuitem");
    const focusedItem = async (i) =>
      assert.equal(await items.nth(i).evaluate((e) => e === document.activeElement), true, `${menuName}: item ${i} has the focus`);
    const onButton = async () => assert.equal(await button.evaluate((e) => e === document.activeElement), true, `${menuName}: focus is back on its button`);
    await button.focus();
    await page.keyboard.press("Enter");
    await menu.waitFor();
    assert.equal(await button.getAttribute("aria-expanded"), "true");
    assert.equal(await button.getAttribute("aria-controls"), await menu.getAttribute("id"));
    await axeCheck(page, `menu ${menuName} open`);
    const n = await items.count();
    assert.ok(n >= 2, `${menuName} has ${n} items`);
    await focusedItem(0);
    await page.keyboard.press("ArrowDown");
    await focusedItem(1);
    await page.keyboard.press("ArrowUp");
    await focusedItem(0);
    await page.keyboard.press("ArrowUp");
    await focusedItem(n - 1);
    await page.keyboard.press("ArrowDown");
    await focusedItem(0);
    await page.keyboard.press("End");
    await focusedItem(n - 1);
    await page.keyboard.press("Home");
    await focusedItem(0);
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    assert.equal(await button.getAttribute("aria-expanded"), "false");
    await onButton();
    await page.keyboard.press("ArrowUp");
    await menu.waitFor();
    await focusedItem(n - 1);
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    await onButton();
    await button.click();
    await menu.waitFor();
    await outside.click();
    await menu.waitFor({ state: "detached" });
    assert.equal(await button.getAttribute("aria-expanded"), "false");
  }

  await check("menus: the account, language and library menus work from the keyboard and close on Escape and outside clicks", async () => {
    const { ctx, page } = await newPage({ desktop: true, token: "sess-valid" });
    await page.goto(svc.webUrl + "/account/library?view=list");
    const row = page.getByRole("row", { name: /Star Runner/ });
    await row.waitFor();
    const heading = page.getByRole("heading", { level: 1 });
    await menuBehaves(page, page.getByRole("button", { name: "Account menu" }), "Account menu", heading);
    await menuBehaves(page, page.getByRole("button", { name: "Select language" }), "Language", heading);
    await menuBehaves(page, row.getByRole("button", { name: "More options" }), "More options", heading);
    // Choosing an item by keyboard acts and puts focus back on the button.
    const lang = page.getByRole("button", { name: "Select language" });
    await lang.focus();
    await page.keyboard.press("Enter");
    const menu = page.getByRole("menu", { name: "Language" });
    await menu.waitFor();
    for (let i = 0; i < 20 && !(await page.evaluate(() => document.activeElement?.textContent ?? "")).includes("العربية"); i++) await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await menu.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
    assert.equal(await lang.evaluate((e) => e === document.activeElement), true, "focus is back on the language button");
    await lang.click();
    await menu.getByRole("menuitem", { name: /English/ }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dir), "ltr");
    // The account menu's links lead on and close it.
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menu", { name: "Account menu" }).getByRole("menuitem", { name: "Wishlist" }).click();
    await page.waitForURL(/\/account\/wishlist$/);
    assert.equal(await page.getByRole("menu").count(), 0);
    await ctx.close();
  });

  await check("chat popups: the React and Emoji menus work from the keyboard, and Escape closes only the popup", async () => {
    const { ctx, page, panel } = await friendChat();
    const box = panel.getByLabel("Message", { exact: true });
    await box.fill("keys only");
    await page.keyboard.press("Enter");
    const mine = panel.getByTestId("message").filter({ hasText: "keys only" });
    await mine.waitFor();
    const react = mine.getByRole("button", { name: "React" });
    await menuBehaves(page, react, "Reactions", box);
    assert.equal(await panel.isVisible(), true, "Escape in the React popup closed the Messages panel");
    const emoji = panel.getByRole("button", { name: "Emoji" });
    await menuBehaves(page, emoji, "Emoji", box);
    assert.equal(await panel.isVisible(), true, "Escape in the emoji picker closed the Messages panel");
    // A row of items also moves with ArrowRight and ArrowLeft; Enter chooses
    // and puts focus back on the popup's button.
    const items = page.getByRole("menu", { name: "Reactions" }).getByRole("menuitem");
    await react.focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("ArrowRight");
    assert.equal(await items.nth(1).evaluate((e) => e === document.activeElement), true, "ArrowRight moves to the next reaction");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await items.last().evaluate((e) => e === document.activeElement), true, "ArrowLeft wraps to the last reaction");
    const last = (await items.last().innerText()).trim();
    await page.keyboard.press("Enter");
    await mine.getByRole("button", { name: `${last} 1` }).waitFor();
    assert.equal(await react.evaluate((e) => e === document.activeElement), true, "focus is back on React");
    await emoji.focus();
    await page.keyboard.press("Enter");
    await shot(page, "chat-emoji", page.locator(".menu", { has: page.getByRole("menu", { name: "Emoji" }) }));
    await page.keyboard.press("ArrowRight");
    const picked = await page.evaluate(() => document.activeElement?.textContent ?? "");
    await page.keyboard.press("Enter");
    assert.equal(await box.inputValue(), picked);
    assert.equal(await emoji.evaluate((e) => e === document.activeElement), true, "focus is back on Emoji");
    // With no popup open, Escape closes the panel as before.
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });
    await ctx.close();
  });

  await check("narrow window: the menu drawer is a modal dialog: focus moves in, Tab stays inside, Escape closes it back to its button", async () => {
    const { ctx, page } = await newPage({ token: "sess-valid" });
    await page.setViewportSize({ width: 800, height: 700 });
    await page.goto(svc.webUrl + "/");
    const button = page.getByRole("button", { name: "Open menu" });
    await button.waitFor();
    assert.equal(await button.getAttribute("aria-haspopup"), "dialog");
    assert.equal(await button.getAttribute("aria-expanded"), "false");
    const inDrawer = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"][aria-modal="true"]'));
    for (let round = 0; round < 2; round++) {
      await button.focus();
      await page.keyboard.press("Enter");
      const drawer = page.getByRole("dialog", { name: "Menu" });
      await drawer.waitFor();
      assert.equal(await button.getAttribute("aria-expanded"), "true");
      assert.equal(await button.getAttribute("aria-controls"), await drawer.getAttribute("id"));
      assert.equal(await inDrawer(), true, "focus did not move into the drawer");
      if (round === 0) await shot(page, "drawer", drawer);
      const seen = new Set();
      for (let i = 0; i < 25; i++) {
        await page.keyboard.press(i < 20 ? "Tab" : "Shift+Tab");
        assert.equal(await inDrawer(), true, `Tab ${i + 1} left the drawer for ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
        seen.add(await page.evaluate(() => document.activeElement?.textContent?.trim() ?? ""));
      }
      assert.ok(seen.has("Marketplace") && seen.has("Exchange"), `Tab reached ${[...seen].join(", ")}`);
      await page.keyboard.press("Escape");
      await drawer.waitFor({ state: "detached" });
      assert.equal(await button.evaluate((e) => e === document.activeElement), true, "focus is not back on the menu button");
      assert.equal(await button.getAttribute("aria-expanded"), "false");
    }
    // A link chosen by keyboard leads on and closes the drawer.
    await page.keyboard.press("Enter");
    const drawer = page.getByRole("dialog", { name: "Menu" });
    await drawer.waitFor();
    await drawer.getByRole("link", { name: "Exchange" }).focus();
    await page.keyboard.press("Enter");
    await page.waitForURL(/\/exchange$/);
    await drawer.waitFor({ state: "detached" });
    await ctx.close();
  });

  await check("a failed launch is told beside Play, the console keeps its line, and Play tries again", async () => {
    svc.state.install.set("g1", { installed: true, installedVersion: "1.0.0", launchCommand: "C:\\games\\star-runner\\StarRunner.exe", playtimeSeconds: 0 });
    const { ctx, page, shell } = await newPage({ desktop: true, token: "sess-valid" });
    const errors = [];
    page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
    let refuse = true;
    shell.handlers.launch_game = () => {
      if (refuse) throw new Error("Permission denied (os error 13)");
      return null;
    };
    await page.goto(svc.webUrl + "/games/star-runner");
    const play = page.getByRole("button", { name: "Play", exact: true });
    await play.click();
    const alert = page.getByRole("alert").filter({ hasText: "Permission denied" });
    await alert.waitFor();
    assert.equal((await alert.innerText()).trim(), "The game could not be started: Permission denied (os error 13)");
    await play.waitFor();
    assert.ok(errors.some((e) => e.includes("Failed to launch game") && e.includes("Permission denied")), `console: ${errors.join(" | ")}`);
    // Beside the button: just below it, within a line's height.
    const pb = await play.boundingBox(), ab = await alert.boundingBox();
    assert.ok(ab.y >= pb.y + pb.height - 1 && ab.y - (pb.y + pb.height) < 24, `the error at ${JSON.stringify(ab)}, Play at ${JSON.stringify(pb)}`);
    await shot(page, "launch-failed", [play, alert]);
    refuse = false;
    await play.click();
    await page.getByRole("button", { name: /Launching/ }).waitFor();
    assert.equal(await alert.count(), 0);
    assert.equal(shell.calls.filter((c) => c.cmd === "launch_game").length, 2);
    await ctx.close();
  });

  await check("no service address: the settings file's path wraps inside the notice and the sign-in dialog at 1280×800 and 800×600", async () => {
    const file = "/home/player-with-a-long-account-name/.config/com.ormix.launcher/settings.json";
    const inside = async (what, inner, outer) => {
      const i = await inner.boundingBox(), o = await outer.boundingBox();
      assert.ok(i && o && i.x >= o.x - 0.5 && i.x + i.width <= o.x + o.width + 0.5, `${what}: the path ${JSON.stringify(i)} leaves its card ${JSON.stringify(o)}`);
      assert.equal(await outer.evaluate((e) => e.scrollWidth <= e.clientWidth), true, `${what}: the card scrolls sideways`);
    };
    for (const [width, height] of [[1280, 800], [800, 600]]) {
      const { ctx, page } = await newPage({ desktop: true, config: { backendUrl: "", authBase: "", settingsFile: file } });
      await page.setViewportSize({ width, height });
      await page.goto(svc.webUrl + "/");
      const notice = page.getByTestId("no-service");
      const path = notice.getByTestId("settings-path");
      await path.waitFor();
      assert.equal(await path.innerText(), file);
      await inside(`notice at ${width}×${height}`, path, notice);
      await shot(page, `no-service-${width}x${height}`, [notice, path]);
      await page.getByRole("button", { name: "Sign In" }).click();
      const dialog = page.getByRole("dialog", { name: "Sign in" });
      await dialog.waitFor();
      const box = dialog.getByTestId("no-auth-service");
      const inDialog = box.getByTestId("settings-path");
      await inDialog.waitFor();
      await inside(`sign-in notice at ${width}×${height}`, inDialog, box);
      await inside(`sign-in dialog at ${width}×${height}`, box, dialog);
      await shot(page, `sign-in-no-service-${width}x${height}`, [box, inDialog]);
      await ctx.close();
    }
  });
}
