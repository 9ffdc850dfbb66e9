// End-to-end checks of the frame when the service fails: the backend stand-in
// stopped and started again, a refused access-token exchange, the modal
// dialogs' keyboard focus, icons drawn without an emoji font, and the
// wallet's notices. Run from run.mjs with its browser and stand-ins.

const until = async (page, fn, what, ms = 15000) => {
  for (const end = Date.now() + ms; Date.now() < end; await page.waitForTimeout(100)) if (await fn()) return;
  throw new Error(`timed out waiting for ${what}`);
};

export async function run({ check, newPage, svc, wallet, assert }) {
  await check("backend stopped and restarted: the session is kept, the screens say so with a retry, then recover by themselves", async () => {
    const { ctx, page } = await newPage({ desktop: true, token: "sess-valid" });
    await svc.stopBackend();
    try {
      await page.goto(svc.webUrl + "/account/library");
      const notice = page.getByTestId("service-unreachable");
      await notice.waitFor({ timeout: 15000 });
      await notice.getByRole("button", { name: "Retry" }).waitFor();
      assert.match(await notice.innerText(), /The service cannot be reached/);
      assert.match(page.url(), /\/account\/library$/); // not sent to /games as a signed-out user
      assert.equal(await page.getByRole("button", { name: "Sign In" }).count(), 0);
      assert.equal(await page.evaluate(() => localStorage.getItem("orx_session_token")), "sess-valid");
      await notice.getByRole("button", { name: "Retry" }).click(); // still down: the notice stays
      await page.waitForTimeout(500);
      assert.equal(await notice.isVisible(), true);
    } finally {
      await svc.startBackend();
    }
    // No reload: the session start-up and the live queries ask again by themselves.
    await page.getByTestId("avatar").waitFor({ timeout: 40000 });
    await page.getByTestId("library").getByText("Star Runner").first().waitFor({ timeout: 15000 });
    assert.equal(await page.getByTestId("service-unreachable").count(), 0);
    assert.match(page.url(), /\/account\/library$/);

    // Down again once the page shows all its data (the game's install button
    // included): the data stays, a banner says why.
    await page.getByTestId("library").getByRole("button", { name: /Install|Play|Update/ }).first().waitFor({ timeout: 15000 });
    await page.waitForTimeout(1000);
    await svc.stopBackend();
    try {
      await page.getByTestId("service-banner").waitFor({ timeout: 15000 });
      assert.equal(await page.getByTestId("library").getByText("Star Runner").first().isVisible(), true);
    } finally {
      await svc.startBackend();
    }
    await page.getByTestId("service-banner").waitFor({ state: "detached", timeout: 15000 });
    await ctx.close();
  });

  await check("sign-in while the auth service is down says that it cannot be reached", async () => {
    const { ctx, page } = await newPage();
    await page.goto(svc.webUrl + "/");
    await page.getByRole("button", { name: "Sign In" }).click();
    await svc.stopBackend();
    try {
      await page.getByLabel("Email address").fill("player@example.test");
      await page.getByLabel("Password", { exact: true }).fill("correct-horse");
      await page.getByRole("dialog").getByRole("button", { name: "Sign in", exact: true }).click();
      await page.getByText("The sign-in service cannot be reached. Check your connection and try again.").waitFor();
    } finally {
      await svc.startBackend();
    }
    await ctx.close();
  });

  await check("desktop: a refused token exchange is shown instead of an empty library, and Retry recovers", async () => {
    const { ctx, page, shell } = await newPage({ desktop: true, token: "sess-valid" });
    const exchange = `${svc.config.authBase}/api/auth/convex/token`;
    const accept = shell.handlers["plugin:http|fetch"];
    let refuse = true;
    shell.handlers["plugin:http|fetch"] = (a) => {
      if (refuse) throw new Error(`url not allowed on the configured scope: ${a.clientConfig.url}`); // the desktop program's refusal
      return accept(a);
    };
    await page.goto(svc.webUrl + "/account/library");
    const problem = page.getByTestId("library-access-problem");
    await problem.waitFor();
    assert.equal(await problem.innerText(), `Your account data cannot be loaded: url not allowed on the configured scope: ${exchange}`);
    assert.equal(await page.getByText("You don't own any games yet.").count(), 0);
    await page.getByTestId("access-problem").waitFor();
    refuse = false;
    await page.getByTestId("access-problem").getByRole("button", { name: "Retry" }).click();
    await page.getByTestId("library").getByText("Star Runner").first().waitFor();
    await page.getByTestId("access-problem").waitFor({ state: "detached" });
    await ctx.close();
  });

  await check("modal dialogs: focus moves in, Tab cycles inside, Escape closes, focus returns to the opener", async () => {
    const { ctx, page } = await newPage();
    await page.goto(svc.webUrl + "/");
    const opener = page.getByRole("button", { name: "Sign In" });
    await opener.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    const inside = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
    await until(page, inside, "focus inside the dialog");
    const names = new Set();
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press("Tab");
      assert.equal(await inside(), true, `Tab ${i + 1} left the dialog`);
      names.add(await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 60)));
    }
    assert.ok(names.size >= 5, `Tab visited only ${names.size} controls`);
    const first = await page.evaluate(() => document.activeElement?.outerHTML);
    await page.keyboard.press("Shift+Tab");
    assert.equal(await inside(), true);
    assert.notEqual(await page.evaluate(() => document.activeElement?.outerHTML), first);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Sign In");
    await ctx.close();
  });

  await check("icons are drawn without an emoji font: the header, menus and theme picker carry SVG, no emoji", async () => {
    const { ctx, page } = await newPage({ token: "sess-valid" });
    await page.goto(svc.webUrl + "/");
    await page.getByTestId("avatar").click();
    const texts = await page.evaluate(() => [document.querySelector("header")?.innerText ?? "", document.querySelector("footer")?.innerText ?? ""].join("\n"));
    // Symbols that need an emoji or symbol font (© and ® are in every text font).
    const left = [...texts].filter((ch) => /\p{Extended_Pictographic}|[\u2190-\u21ff\u2600-\u27bf\u2b00-\u2bff]/u.test(ch) && !"©®".includes(ch));
    assert.deepEqual(left, [], "symbols left in the header or footer");
    for (const label of ["Light", "System", "Dark", "Select language", "Messages"])
      assert.equal(await page.getByRole("button", { name: label }).locator("svg").count(), 1, `${label} has no SVG icon`);
    // The icon is drawn: the button's pixels hold the icon's ink, not just its background.
    const png = await page.getByRole("button", { name: "System" }).locator("svg").screenshot();
    const { default: zlib } = await import("node:zlib");
    let off = 8;
    const idat = [];
    while (off < png.length) {
      const len = png.readUInt32BE(off);
      if (png.toString("ascii", off + 4, off + 8) === "IDAT") idat.push(png.subarray(off + 8, off + 8 + len));
      off += 12 + len;
    }
    const raw = zlib.inflateSync(Buffer.concat(idat));
    const dark = raw.filter((b) => b < 96).length;
    assert.ok(dark > 20, `the System icon looks empty (${dark} dark bytes)`);
    await page.getByRole("button", { name: "Select language" }).click();
    assert.equal(await page.getByRole("menu", { name: "Language" }).locator("svg.flag").count(), 5);
    await ctx.close();
  });

  await check("desktop wallet notices: a replaced wallet's backup and an unavailable credential store are shown", async () => {
    const { ctx, page, shell } = await newPage({ desktop: true, token: "sess-valid" });
    const profile = svc.state.sessions.get("sess-valid").profile;
    const linked = profile.walletAddress;
    profile.walletAddress = null; // no wallet linked yet
    shell.handlers.wallet_has_wallet = () => false;
    shell.handlers.wallet_import_private_key = async (a) => {
      assert.equal(a.password, "password-1");
      await shell.emit("wallet-notice", {
        command: "wallet_import_private_key",
        backupFile: "wallet-encrypted.1700000000000.bak.json",
        backupPath: "/home/player/.local/share/com.ormix.launcher/wallet-encrypted.1700000000000.bak.json",
        passwordRemembered: false,
        reason: "Couldn't access platform secure storage: no D-Bus session bus is available (no Secret Service)",
      });
      return wallet.address;
    };
    await page.goto(svc.webUrl + "/connect-wallet");
    await page.getByRole("button", { name: "Connect Wallet" }).first().click();
    await page.getByRole("button", { name: /Set Up Wallet/ }).click();
    await page.getByLabel("Password", { exact: true }).fill("password-1");
    await page.getByLabel("Confirm Password").fill("password-1");
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("button", { name: "Private Key" }).click();
    await page.getByPlaceholder("0x private key…").fill("0x" + "5a".repeat(32));
    await page.getByRole("button", { name: "Import Wallet" }).click();
    await page.getByText("Your previous wallet was kept as a backup").waitFor();
    await page.getByText("/home/player/.local/share/com.ormix.launcher/wallet-encrypted.1700000000000.bak.json").waitFor();
    await page.getByText("Automatic unlock is unavailable").waitFor();
    await page.getByText(/no D-Bus session bus is available/).waitFor();
    profile.walletAddress = linked;
    await ctx.close();
  });
}
