// End-to-end checks of the account, social, community, marketplace,
// developer, admin and information screens, and of the sign-in views, browse
// filters and purchase dialogs. Run from run.mjs with its browser and
// stand-ins.
import { axeCheck } from "./axe.mjs";

/** A stored-only ZIP archive (real local records, central directory and end record). */
function makeZip(files) {
  const crcTable = Array.from({ length: 256 }, (_, n) => { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c >>> 0; });
  const crc32 = (b) => { let c = 0xffffffff; for (const x of b) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const locals = [], central = [];
  let off = 0;
  for (const [name, data] of files) {
    const n = Buffer.from(name), d = Buffer.from(data), crc = crc32(d);
    const lh = Buffer.alloc(30); lh.writeUInt32LE(0x04034b50, 0); lh.writeUInt16LE(20, 4); lh.writeUInt32LE(crc, 14); lh.writeUInt32LE(d.length, 18); lh.writeUInt32LE(d.length, 22); lh.writeUInt16LE(n.length, 26);
    const ch = Buffer.alloc(46); ch.writeUInt32LE(0x02014b50, 0); ch.writeUInt16LE(20, 4); ch.writeUInt16LE(20, 6); ch.writeUInt32LE(crc, 16); ch.writeUInt32LE(d.length, 20); ch.writeUInt32LE(d.length, 24); ch.writeUInt16LE(n.length, 28); ch.writeUInt32LE(off, 42);
    locals.push(lh, n, d); central.push(ch, n);
    off += 30 + n.length + d.length;
  }
  const cd = Buffer.concat(central);
  const end = Buffer.alloc(22); end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(files.length, 8); end.writeUInt16LE(files.length, 10); end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(off, 16);
  return Buffer.concat([...locals, cd, end]);
}

export async function run({ check, newPage, shot, svc, wallet, assert, Interface, Transaction, crypto }) {
  await check("chat: a message sent shows ✓, then ✓✓ once the friend read it; reactions and deletion", async () => {
    const a = await newPage({ token: "sess-valid" });
    const b = await newPage({ token: "sess-friend" });
    await a.page.goto(svc.webUrl + "/");
    await a.page.getByRole("button", { name: "Messages" }).click();
    await a.page.getByTestId("friend-row").filter({ hasText: "Friend" }).click();
    await a.page.getByText("Send a message to start chatting").waitFor();
    await a.page.getByLabel("Message", { exact: true }).fill("Hello <b>friend</b>");
    await a.page.keyboard.press("Enter");
    const mine = a.page.getByTestId("message").filter({ hasText: "Hello <b>friend</b>" });
    await mine.waitFor();
    assert.equal(await mine.getByTestId("read-mark").innerText(), "✓");
    await b.page.goto(svc.webUrl + "/");
    await b.page.getByTestId("unread-count").getByText("1").waitFor();
    await b.page.getByRole("button", { name: "Messages" }).click();
    await b.page.getByTestId("friend-row").filter({ hasText: "Player" }).click();
    await b.page.getByTestId("message-body").getByText("Hello <b>friend</b>").waitFor();
    assert.equal(await b.page.getByTestId("message").getByTestId("read-mark").count(), 0); // only own messages carry marks
    await mine.getByTestId("read-mark").getByText("✓✓").waitFor();
    await shot(a.page, "chat", a.page.getByTestId("message-body").first());
    await mine.getByRole("button", { name: "React" }).click();
    await a.page.getByRole("menuitem", { name: "🔥" }).click();
    await mine.getByRole("button", { name: "🔥 1" }).waitFor();
    await mine.getByRole("button", { name: "🔥 1" }).click(); // the same emoji again removes it
    await mine.getByRole("button", { name: "🔥 1" }).waitFor({ state: "detached" });
    await mine.getByRole("button", { name: "Delete" }).click();
    await a.page.getByTestId("message").getByText("Message deleted").waitFor();
    await b.page.getByTestId("message").getByText("Message deleted").waitFor();
    assert.ok(svc.state.mutations.some((m) => m.fn === "chat:markAsRead"));
    await a.ctx.close();
    await b.ctx.close();
  });

  await check("community: a post is created, shown as text, liked, and commented on", async () => {
    const { ctx, page } = await newPage({ token: "sess-valid" });
    await page.goto(svc.webUrl + "/games/star-runner/community");
    await page.getByRole("button", { name: "Create Post" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "General" }).click();
    const body = '<img src=x onerror="window.__xss=1">Hello community';
    await page.getByLabel("Content").fill(body);
    await page.getByRole("dialog").getByRole("button", { name: "Create Post" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    // The game's community shows it among the club's new posts, as a post card.
    const mine = page.getByRole("main").getByTestId("post-card").filter({ hasText: "Hello community" });
    await mine.getByText("@Star Runner Club").waitFor();
    assert.equal(await mine.getByTestId("post-content").innerText(), body);
    await page.goto(svc.webUrl + "/community");
    const card = page.getByTestId("post-card").filter({ hasText: "Hello community" });
    await card.getByTestId("post-content").waitFor();
    assert.equal(await card.getByTestId("post-content").innerText(), body);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await card.getByRole("button", { name: "Like" }).click();
    await card.getByTestId("like-count").getByText("1").waitFor();
    await card.getByRole("button", { name: "Like" }).click(); // within 2 s: ignored
    await page.waitForTimeout(400);
    assert.equal(await card.getByTestId("like-count").innerText(), "1");
    assert.equal(svc.state.mutations.filter((m) => m.fn === "post:togglePostLike").length, 1);
    await shot(page, "community", card.getByTestId("like-count"), { fullPage: true });
    await card.getByTestId("post-content").click();
    const d = page.getByTestId("post-detail");
    await d.getByTestId("detail-like-count").getByText("1").waitFor();
    await d.getByRole("button", { name: "Add a comment…" }).click();
    await d.getByLabel("Write a comment… (@ to mention)").fill("Nice one @Fri");
    await d.getByRole("option", { name: "@Friend" }).click();
    await d.getByRole("button", { name: "Post", exact: true }).click();
    await d.getByTestId("comment").getByText("@Friend").waitFor();
    const c = svc.state.mutations.find((m) => m.fn === "post:addComment").args;
    assert.deepEqual(c.mentions, [{ profileId: "p2", nickname: "Friend" }]);
    assert.equal(c.content, "Nice one @Friend");
    await ctx.close();
  });

  await check("a post's media viewer is a modal dialog on the post card and over the Post dialog: Tab and Shift+Tab stay inside, Escape and a press beside it give the focus back to the thumbnail", async () => {
    const media = [{ url: "covers/1.png", type: "image/png" }, { url: "covers/2.png", type: "image/png" }];
    svc.state.posts.push({ id: "post-media", clubId: "club1", threadId: "t1", title: "Screenshots", content: "Two pictures", createdAt: Date.now(), media, ogData: [], author: { id: "p2", nickname: "Friend" }, likes: new Set(), comments: [] });
    try {
      const { ctx, page } = await newPage({ token: "sess-valid" });
      await page.goto(svc.webUrl + "/community");
      const card = page.getByTestId("post-card").filter({ hasText: "Two pictures" });
      await card.waitFor();
      // The dialog holding the focus, or where the focus is outside every dialog.
      const where = () => page.evaluate(() => {
        const a = document.activeElement;
        return a?.closest('[role="dialog"]')?.getAttribute("aria-label") ?? `outside the dialogs, on ${a?.outerHTML.slice(0, 80)}`;
      });
      /** Opens the viewer from the first thumbnail in `within`: the focus in it through 6 Tab and 6 Shift+Tab, then back on the thumbnail after Escape (or a press beside the viewer), inside `behind`. */
      const round = async (within, behind, press = false) => {
        const thumb = within.getByRole("button", { name: "Expand image 1 of 2" });
        await thumb.click();
        const viewer = page.getByRole("dialog", { name: "Media viewer" });
        await viewer.waitFor();
        assert.equal(await viewer.getAttribute("aria-modal"), "true");
        assert.equal(await where(), "Media viewer", "the focus did not move into the viewer");
        for (const key of [...Array(6).fill("Tab"), ...Array(6).fill("Shift+Tab")]) {
          await page.keyboard.press(key);
          assert.equal(await where(), "Media viewer", `${key} left the viewer`);
        }
        await viewer.getByText("1 / 2").waitFor();
        if (!behind) await shot(page, "media-viewer", [viewer.locator("img"), viewer.getByText("1 / 2")]);
        await page.keyboard.press("ArrowRight");
        await viewer.getByText("2 / 2").waitFor();
        if (press) await page.mouse.click(5, 5); // the backdrop, beside the item
        else await page.keyboard.press("Escape");
        await viewer.waitFor({ state: "detached" });
        assert.equal(await thumb.evaluate((e) => e === document.activeElement), true, `${press ? "the press" : "Escape"} left the focus ${await where()}, not on the thumbnail`);
        if (behind) assert.equal(await where(), behind);
      };
      await round(card, null);
      await round(card, null, true);
      await card.getByTestId("post-content").click();
      const post = page.getByRole("dialog", { name: "Post" });
      await post.waitFor();
      await round(page.getByTestId("post-detail"), "Post");
      await round(page.getByTestId("post-detail"), "Post", true);
      // The Post dialog stayed open behind the viewer; Escape now closes it.
      await page.keyboard.press("Escape");
      await post.waitFor({ state: "detached" });
      await ctx.close();
    } finally {
      svc.state.posts = svc.state.posts.filter((p) => p.id !== "post-media");
    }
  });

  await check("marketplace: the market pages, an auction's bids, the bid dialog rules and the REST token", async () => {
    const { ctx, page } = await newPage({ token: "sess-valid" });
    await page.addInitScript((a) => localStorage.setItem("vex-web-wallet", JSON.stringify({ state: { walletAddress: a, walletType: "ormix" }, version: 0 })), wallet.address);
    svc.state.sessions.get("sess-valid").profile.walletAddress = wallet.address;
    await page.goto(svc.webUrl + "/marketplace/market");
    await page.getByTestId("auction-card").first().waitFor();
    assert.equal(await page.getByTestId("auction-card").count(), 12);
    await page.getByRole("button", { name: "2", exact: true }).click();
    await page.waitForURL(/page=2/);
    await page.getByText("Relic #113").waitFor();
    assert.equal(await page.getByTestId("auction-card").count(), 2);
    await page.goto(svc.webUrl + "/marketplace/market/7");
    const rows = page.getByTestId("bid-history").locator("tbody tr");
    await rows.first().waitFor();
    assert.equal(await rows.count(), 2);
    await rows.filter({ hasText: "160 ORMIX" }).getByText("Highest").waitFor();
    await rows.filter({ hasText: "150 ORMIX" }).getByText("150%").waitFor();
    await page.getByText("Relics of the <b>old</b> world.").waitFor(); // marketplace text stays text
    await shot(page, "auction", [page.getByTestId("bid-history"), page.getByText("Relics of the <b>old</b> world.")], { fullPage: true });
    await page.getByRole("button", { name: "Place Bid" }).click();
    const dlg = page.getByRole("dialog", { name: "Place Bid" });
    const input = dlg.getByLabel("Bid price", { exact: true });
    assert.equal(await input.inputValue(), "100");
    await dlg.getByTestId("bid-too-low").getByText("Bid must be higher than 160 ORMIX").waitFor();
    await input.fill("12.5");
    assert.equal(await input.inputValue(), "125");
    await input.fill("150");
    await dlg.getByRole("button", { name: "Increase" }).click();
    assert.equal(await input.inputValue(), "160");
    assert.ok(await dlg.getByRole("button", { name: "Approve Transaction" }).isDisabled()); // equal to the highest bid
    await dlg.getByRole("button", { name: "Increase" }).click();
    assert.equal(await input.inputValue(), "170");
    await dlg.getByTestId("bid-too-low").waitFor({ state: "detached" });
    await dlg.getByTestId("gas-fee").getByText("POL").waitFor();
    assert.ok(svc.state.marketRequests.length > 0);
    assert.ok(svc.state.marketRequests.every((r) => r.auth === "Bearer market-test-token"));
    await ctx.close();
  });

  await check("game editor: a Windows ZIP build is inspected in the page and its SHA-256 shown and saved", async () => {
    const { ctx, page } = await newPage({ desktop: true, token: "sess-dev" });
    const zip = makeZip([["setup.exe", "MZ-setup"], ["bin/", ""], ["bin/Game.exe", "MZ-game".repeat(100)], ["bin/data.pak", "x".repeat(5000)]]);
    const sha = crypto.createHash("sha256").update(zip).digest("hex");
    await page.goto(svc.webUrl + "/developer/games/dg1");
    await page.getByTestId("game-editor").waitFor();
    const block = page.getByTestId("build-windows");
    await block.getByText("No build yet.").waitFor();
    await block.getByRole("button", { name: "+ New version" }).click();
    assert.ok(await block.getByLabel("Build file").isDisabled());
    await block.getByLabel("Version").fill("1.0.0");
    await block.getByLabel("Build file").setInputFiles({ name: "dev-quest.zip", mimeType: "application/zip", buffer: zip });
    await page.waitForFunction((s) => document.querySelector('[data-testid="sha256"]')?.value === s, sha);
    assert.equal(await block.getByLabel("Launch Path").inputValue(), "bin/Game.exe");
    assert.equal(await block.getByLabel("Install Size (bytes)").inputValue(), String(8 + 700 + 5000));
    assert.equal(await block.getByLabel("Download Size (bytes)").inputValue(), String(zip.length));
    await shot(page, "game-editor", block.getByLabel("Launch Path"));
    await block.getByRole("button", { name: "Save build" }).click();
    await block.getByText("v1.0.0 (hosted)").waitFor();
    const add = svc.state.mutations.find((m) => m.fn === "games:addBuild").args;
    assert.equal(add.sha256, sha);
    assert.equal(add.launchPath, "bin/Game.exe");
    assert.deepEqual(add.distribution, { kind: "hosted", storageKey: "builds/dg1/windows/1.0.0/dev-quest.zip" });
    assert.equal(svc.state.uploads.get("builds/dg1/windows/1.0.0/dev-quest.zip").sha256, sha);
    await ctx.close();
    const web = await newPage({ token: "sess-dev" });
    await web.page.goto(svc.webUrl + "/developer/games/dg1");
    await web.page.getByText("Open this page in the Ormix app").waitFor();
    await web.ctx.close();
  });

  await check("admin dashboard: refused to a non-admin, shown to an admin", async () => {
    const u = await newPage({ token: "sess-valid" });
    await u.page.goto(svc.webUrl + "/dashboard");
    await u.page.waitForURL(/\/games$/);
    await u.page.goto(svc.webUrl + "/dashboard/refunds");
    await u.page.waitForURL(/\/games$/);
    assert.equal(await u.page.getByTestId("admin-dashboard").count(), 0);
    await u.ctx.close();
    const a = await newPage({ token: "sess-admin" });
    await a.page.goto(svc.webUrl + "/dashboard");
    await a.page.getByRole("heading", { name: "Admin Dashboard" }).waitFor();
    await a.page.getByText("$12,345.67").waitFor();
    await a.page.getByRole("link", { name: "Review →" }).waitFor();
    await shot(a.page, "admin", [a.page.getByRole("heading", { name: "Admin Dashboard" }), a.page.getByText("$12,345.67")]);
    await a.page.goto(svc.webUrl + "/dashboard/games");
    await a.page.getByText("Star Runner").waitFor();
    assert.ok(await a.page.getByLabel("Sort").isDisabled()); // status "all": no sort
    await a.page.getByRole("button", { name: "Approved" }).click();
    assert.ok(!(await a.page.getByLabel("Sort").isDisabled()));
    await a.ctx.close();
  });

  await check("admin and developer pages: a null list is an empty one; a page that fails keeps the header and navigation and says so", async () => {
    // The list functions answer null here, as the backend does where it has
    // no list to give. Each page is checked once more after its list is
    // shown: goto's check may run before the answer comes.
    const lists = [
      ["/dashboard/developers", "developers:listDevelopers", "Developer requests", "No developer requests yet."],
      ["/dashboard/featured", "featuredGames:listFeaturedAdmin", "Featured games", "No featured games yet. Feature games from the all games table."],
      ["/dashboard/promoted", "promotedGames:listPromotedAdmin", "Promoted games", "No promoted games yet. Promote games from the all games table."],
    ];
    for (const [, fn] of lists) svc.state.answers.set(fn, null);
    try {
      const a = await newPage({ token: "sess-admin" });
      for (const [path, , heading, empty] of lists) {
        await a.page.goto(svc.webUrl + path);
        await a.page.getByRole("heading", { name: heading, level: 1 }).waitFor();
        await a.page.getByRole("cell", { name: empty }).waitFor();
        await a.page.getByRole("navigation", { name: "Admin dashboard navigation" }).waitFor();
        await axeCheck(a.page, `${path} with its list shown`);
      }
      await a.ctx.close();
    } finally {
      for (const [, fn] of lists) svc.state.answers.delete(fn);
    }
    const d = await newPage({ token: "sess-dev" });
    await d.page.goto(svc.webUrl + "/developer");
    await d.page.getByRole("heading", { name: "Per-game analytics", level: 2 }).waitFor();
    await axeCheck(d.page, "/developer with its figures shown");
    await d.ctx.close();
    // A page that fails as it renders (here the first observer of sizes the
    // page makes, the community's club carousel's, throws): the page says so
    // in the main area; the header, its navigation and the footer stay, and
    // another page opens from the navigation.
    {
      const u = await newPage();
      await u.page.addInitScript(() => {
        const Real = window.ResizeObserver;
        let first = true;
        window.ResizeObserver = class extends Real {
          constructor(cb) {
            if (first) throw ((first = false), new Error("no observer of sizes"));
            super(cb);
          }
        };
      });
      await u.page.goto(svc.webUrl + "/community");
      const failed = u.page.getByRole("main").getByRole("alert").filter({ hasText: "This page could not be shown" });
      await failed.waitFor();
      assert.match(await failed.innerText(), /An error stopped it: .*no observer of sizes/);
      const nav = u.page.locator("header").getByRole("navigation", { name: "Main" });
      await shot(u.page, "page-error", [failed, nav, u.page.locator("footer")], { fullPage: true });
      await nav.getByRole("link", { name: "Games", exact: true }).click();
      await u.page.waitForURL((url) => url.pathname === "/");
      await failed.waitFor({ state: "detached" });
      await u.page.getByText("Star Runner").first().waitFor();
      await u.ctx.close();
    }
  });

  await check("main screens render and their screenshots show the page", async () => {
    const { ctx, page } = await newPage({ token: "sess-valid" });
    const screens = [
      ["/account", "profile-page", "profile"], ["/account/points", "points-page", "points"], ["/account/transactions", "purchases-page", "purchases"],
      ["/account/wishlist", "wishlist-page", "wishlist"], ["/marketplace", "marketplace-landing", "marketplace"], ["/marketplace/drops", "drops-page", "drops"],
      ["/exchange", "exchange-page", "exchange"], ["/extension", "extension-page", "extension"], ["/broadcast", "broadcast-page", "broadcast"],
      ["/contact", "contact-page", "contact"], ["/developer/request", "developer-signup", "developer-signup"],
    ];
    for (const [url, id, name] of screens) {
      await page.goto(svc.webUrl + url);
      await page.getByTestId(id).waitFor();
      await page.waitForTimeout(150);
      await shot(page, name, page.getByTestId(id));
    }
    await page.goto(svc.webUrl + "/account/transactions");
    await page.getByText("Refund pending").waitFor();
    await page.getByText("1w ago").waitFor();
    await page.getByRole("button", { name: /Star Runner/ }).click();
    await page.getByRole("button", { name: "Request a Refund" }).click();
    await page.getByLabel("Refund reason").selectOption("other");
    assert.ok(await page.getByRole("button", { name: "Continue" }).isDisabled());
    await page.getByPlaceholder("Tell us more…").fill("   ");
    assert.ok(await page.getByRole("button", { name: "Continue" }).isDisabled());
    await page.getByPlaceholder("Tell us more…").fill("It crashes");
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("button", { name: "Confirm Refund Request" }).click();
    await page.getByText("We'll review your request and follow up by email.").waitFor();
    assert.deepEqual(svc.state.mutations.find((m) => m.fn === "refunds:requestRefund").args, { purchaseId: "ord-1", reason: "other", reasonDetail: "It crashes" });
    await page.keyboard.press("Escape");
    await page.goto(svc.webUrl + "/broadcast");
    await page.getByLabel("Email").fill("a@b");
    await page.getByRole("button", { name: "Notify me" }).click();
    await page.getByText("Enter a valid email to join the waitlist.").waitFor();
    await page.getByLabel("Email").fill("a@b.co");
    await page.getByRole("button", { name: "Notify me" }).click();
    await page.getByText("You're on the list! We'll ping you the moment Broadcast goes live.").waitFor();
    assert.equal(await page.getByLabel("Email").inputValue(), "");
    await ctx.close();
  });

  await check("sign-in views: email and password, email code, password reset", async () => {
    const { ctx, page } = await newPage();
    await page.goto(svc.webUrl + "/");
    await page.getByRole("button", { name: "Sign In" }).click();
    const dlg = page.getByRole("dialog");
    await dlg.getByLabel("Email address").fill("player@example.test");
    await dlg.getByLabel("Password").fill("wrong-pass");
    await dlg.getByRole("button", { name: "Sign in", exact: true }).click();
    await dlg.getByText("Invalid email or password").waitFor();
    await dlg.getByLabel("Password").fill("short");
    await dlg.getByRole("button", { name: "Sign in", exact: true }).click();
    await dlg.getByText("Password must be at least 8 characters").waitFor();
    // an unverified address goes to the code view; a wrong code is refused, the right one signs in
    await dlg.getByLabel("Email address").fill("unverified@example.test");
    await dlg.getByLabel("Password").fill("correct-horse");
    await dlg.getByRole("button", { name: "Sign in", exact: true }).click();
    await dlg.getByText("We sent a 6-digit code to unverified@example.test").waitFor();
    assert.ok(svc.state.authCalls.some((c) => c.path === "/email-otp/send-verification-otp" && c.body.type === "email-verification"));
    await dlg.getByLabel("Verification code").fill("111111");
    await dlg.getByText("Invalid OTP").waitFor();
    await dlg.getByLabel("Verification code").fill("123456");
    await page.getByTestId("avatar").waitFor();
    await page.getByTestId("avatar").click();
    await page.getByRole("menuitem", { name: "Logout" }).click();
    // password reset: email → code → new password → back to sign in
    await page.getByRole("button", { name: "Sign In" }).click();
    await dlg.getByRole("button", { name: "Forgot password?" }).click();
    await dlg.getByLabel("Email address").fill("player@example.test");
    await dlg.getByRole("button", { name: "Send reset code" }).click();
    await dlg.getByLabel("Verification code").fill("000000");
    await dlg.getByRole("button", { name: "Verify code" }).click();
    await dlg.getByText("Invalid or expired code").waitFor();
    await dlg.getByLabel("Verification code").fill("654321");
    await dlg.getByRole("button", { name: "Verify code" }).click();
    await dlg.getByLabel("New password").fill("new-password-1");
    await dlg.getByLabel("Confirm password").fill("new-password-2");
    await dlg.getByRole("button", { name: "Reset password" }).click();
    await dlg.getByText("Passwords don't match").waitFor();
    await dlg.getByLabel("Confirm password").fill("new-password-1");
    await dlg.getByRole("button", { name: "Reset password" }).click();
    await dlg.getByRole("heading", { name: "Welcome back" }).waitFor();
    assert.deepEqual(svc.state.authCalls.find((c) => c.path === "/reset-password").body, { token: "reset-tok", newPassword: "new-password-1" });
    await ctx.close();
  });

  await check("browse: the price filter narrows the list, shows a chip and clears", async () => {
    const { ctx, page } = await newPage();
    await page.goto(svc.webUrl + "/browse");
    await page.getByText("Moon Garden").first().waitFor();
    await page.getByRole("button", { name: "Free", exact: true }).click();
    await page.waitForURL(/price=free/);
    await page.getByText("Moon Garden").first().waitFor({ state: "detached" });
    await page.getByText("Free Realm").first().waitFor();
    await page.locator(".chip", { hasText: "Free" }).waitFor();
    await page.getByRole("button", { name: "Clear all" }).click();
    await page.getByText("Moon Garden").first().waitFor();
    assert.ok(!page.url().includes("price="));
    await ctx.close();
  });

  await check("purchase dialogs: card sums and the ORMIX token payment", async () => {
    const { ctx, page } = await newPage({ desktop: true, token: "sess-valid" });
    svc.state.sessions.get("sess-valid").profile.walletAddress = wallet.address;
    await page.addInitScript((a) => localStorage.setItem("vex-web-wallet", JSON.stringify({ state: { walletAddress: a, walletType: "embedded" }, version: 0 })), wallet.address);
    await page.goto(svc.webUrl + "/games/night-harbor");
    await page.getByRole("button", { name: "Buy $24.99" }).click();
    const card = page.getByRole("dialog", { name: "Purchase" });
    await card.getByRole("row", { name: /Subtotal/ }).getByText("$24.99").waitFor();
    await card.getByRole("row", { name: /VAT included \(10%\)/ }).getByText("$2.50").waitFor();
    await card.getByRole("row", { name: /Total/ }).getByText("$27.49").waitFor();
    const said = new Promise((r) => page.once("dialog", (d) => (r(d.message()), d.dismiss())));
    await card.getByRole("button", { name: "Pay Now" }).click();
    assert.equal(await said, "Payment flow for Night Harbor (windows) using card is not implemented yet.");
    await page.keyboard.press("Escape"); // closes the dismissible dialog
    await card.waitFor({ state: "detached" });
    await page.getByRole("button", { name: /Buy with ORMIX · 120/ }).click();
    const tok = page.getByRole("dialog", { name: "Buy with ORMIX" });
    await tok.getByText("Insufficient ORMIX balance. You need 120 ORMIX to complete this purchase.").waitFor();
    assert.ok(await tok.getByRole("button", { name: "Pay Now" }).isDisabled());
    await tok.getByRole("button", { name: "Close" }).click();
    svc.state.ormixBalance = 500n * 10n ** 18n;
    await page.getByRole("button", { name: /Buy with ORMIX · 120/ }).click();
    await tok.getByText("Balance").waitFor();
    const intents = () => svc.state.mutations.filter((m) => m.fn === "payments:createOrmixPaymentIntent").length;
    svc.state.failConfirmOnce = true; // the transfer is sent but its first verification fails
    await tok.getByRole("button", { name: "Pay Now" }).click();
    await tok.getByRole("alert").filter({ hasText: "Verification failed. Please try again." }).waitFor(); // told as an alert
    await tok.getByRole("button", { name: "Retry Verification" }).click();
    await page.getByText("Purchase complete!").waitFor();
    assert.equal(intents(), 1); // retrying verified the same payment, no second one
    assert.equal(svc.state.rawTxs.filter((r) => Transaction.from(r).to === svc.config.ormixTokenAddress).length, 1);
    const tx = Transaction.from(svc.state.rawTxs.at(-1));
    assert.equal(tx.to, svc.config.ormixTokenAddress);
    const [to, amount] = new Interface(["function transfer(address to, uint256 amount)"]).decodeFunctionData("transfer", tx.data);
    assert.equal(to, "0x7777777777777777777777777777777777777777");
    assert.equal(amount, 120n * 10n ** 18n);
    const intent = svc.state.mutations.find((m) => m.fn === "payments:createOrmixPaymentIntent").args;
    assert.equal(intent.tokenAmountWei, (120n * 10n ** 18n).toString());
    assert.equal(intent.chainId, 80002);
    assert.ok(svc.state.mutations.some((m) => m.fn === "payments:confirmOrmixPayment" && m.args.paymentId === "pay-1"));
    svc.state.ormixBalance = 100n * 10n ** 18n;
    await ctx.close();
  });
}
