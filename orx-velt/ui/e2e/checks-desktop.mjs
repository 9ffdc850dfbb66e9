// End-to-end checks of the launcher as a user meets it on the desktop: no
// service address, a service address that answers with something else than
// the backend, the sign-in form's keys and focus, the status badges' cards,
// a stale node status, dead ends and lost data, texts and layout, and
// accessibility over the pages and dialogs a user reaches. Run from run.mjs
// with its browser and stand-ins.
import { axeCheck } from "./axe.mjs";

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

  await check("no service address: the page says so at once with where to set it, no placeholders; sign-in says so too", async () => {
    const { ctx, page, shell } = await newPage({ desktop: true, config: { backendUrl: "", authBase: "", settingsFile: SETTINGS } });
    const t0 = Date.now();
    await page.goto(svc.webUrl + "/");
    const notice = page.getByTestId("no-service");
    await notice.waitFor({ timeout: 5000 });
    assert.ok(Date.now() - t0 < 5000);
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

  await check("sign-in form: focus opens on the email field and Enter signs in by email, not with a provider", async () => {
    const { ctx, page, shell } = await newPage({ desktop: true });
    await page.goto(svc.webUrl + "/");
    await page.getByRole("button", { name: "Sign In" }).click();
    const dialog = page.getByRole("dialog", { name: "Sign in" });
    await dialog.getByLabel("Email address").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Email address");
    const social = svc.state.socialCallbacks.length;
    await page.keyboard.type("player@example.test");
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
    await card.getByText(/1(\.\d)? min ago|9\d s ago/).waitFor();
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
}
