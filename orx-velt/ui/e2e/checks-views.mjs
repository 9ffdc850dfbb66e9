// End-to-end checks of every view with the backend's answers: in the shapes
// the UI relies on (backend-table.mjs), one signed-in desktop page moves
// through the routes and opens the dialogs and panels, and each shows what
// the answers hold; the same again with lists that also hold items of other
// shapes (null, empty records, records without their ids), of which each
// view shows only the others; and with answers of other shapes altogether,
// where no view fails or keeps loading. Run from run.mjs with its browser
// and stand-ins.
import { badItemsIn, tableAnswers } from "./backend-table.mjs";

/** Moves to `path` inside the page, as its links do (no reload). */
const moveTo = async (page, path) => {
  await page.evaluate((p) => (history.pushState({}, "", p), dispatchEvent(new PopStateEvent("popstate"))), path);
  await page.waitForURL((u) => u.pathname + u.search === path);
};

/** The stand-in answers `answers` while `fn` runs. */
async function answering(svc, answers, fn) {
  for (const [f, a] of Object.entries(answers)) svc.state.answers.set(f, a);
  try {
    await fn();
  } finally {
    for (const f of Object.keys(answers)) svc.state.answers.delete(f);
  }
}

/** Every view of the table's answers (or of `answers`, which hold them and more), each showing what they hold. */
async function visitEveryView({ newPage, svc, assert }, answers) {
  const { ctx, page } = await newPage({ desktop: true, token: "sess-admin" });
  const failures = [];
  page.on("pageerror", (e) => failures.push(e.message));
  const main = page.getByRole("main");
  const go = (path) => moveTo(page, path);
  /** Waits until `where` shows each text. */
  const shows = async (where, ...texts) => {
    for (const t of texts) await where.getByText(t, { exact: false }).first().waitFor();
  };

  await page.goto(svc.webUrl + "/");
  // The new-message toast: the sender's name and picture, the mention,
  // the conversation's last message; a click opens the chat with them.
  const notice = answers["chat:getLatestUnreadNotification"];
  const toast = page.getByTestId("message-toast");
  await shows(toast, notice.senderNickname, "· mentioned you", "See you at the table");
  const avatar = toast.locator("img").first();
  assert.equal(await avatar.getAttribute("src"), notice.senderAvatarUrl);
  await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await avatar.elementHandle());
  await toast.click();
  const floating = page.getByTestId("floating-dm");
  await shows(floating, "Mira Vale", "@mira", "See you at the table");
  await floating.getByRole("button", { name: "Back" }).click();
  await toast.waitFor({ state: "detached" });
  await page.getByTestId("unread-count").getByText("2").waitFor();

  // The storefront, the game's page and its tabs.
  await shows(main, "New Releases", "Table Quest");
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await shows(main, "Free Table", "Pocket Table");
  await go("/browse");
  await shows(main, "Table Quest");
  await go("/games/table-quest");
  await shows(main, "Every table is a world.", "First Table", "1/1 unlocked", "Table Expansion", "Windows 10", "Tabletop Press");
  await main.getByRole("button", { name: "Play" }).first().waitFor();
  await go("/games/table-quest/achievements");
  await shows(main, "Sit at your first table.");
  // The club's posts as post cards: the author with their picture, the
  // club, the content, the likes and comments the post's statistics count.
  const picture = (name) => `${svc.config.assetBase}/pictures/${name}.png`;
  const postCard = async (title, content, likes, author, authorPicture) => {
    const card = main.getByTestId("post-card").filter({ hasText: title });
    await shows(card, content, author, "@Table Club");
    await card.getByTestId("like-count").getByText(String(likes), { exact: true }).waitFor();
    await card.getByRole("button", { name: "Comments 1" }).waitFor();
    assert.equal(await card.locator(".avatar img").first().getAttribute("src"), authorPicture);
  };
  await go("/games/table-quest/community");
  await postCard("Opening moves that win", "Start in the corner.", 7, "Mira Vale", picture("mira"));
  await main.getByRole("button", { name: "Create Post" }).waitFor();
  await go("/games/table-quest/community?tab=hot");
  await postCard("Opening moves that win", "Start in the corner.", 7, "Mira Vale", picture("mira"));
  await go("/games/table-quest/community?tab=my");
  await postCard("My table report", "It went well.", 2, "Tabler", picture("tabler"));
  await go("/games/table-quest/community?tab=my-comments");
  await shows(main, "Commented on Opening moves that win by Mira Vale", "My first comment");

  // The community: clubs, posts (and their dialogs), the club just visited.
  await go("/community");
  await shows(main, "Table Club", "4.2k", "Opening moves that win");
  await main.getByTestId("recent-clubs").getByText("Table Club").waitFor();
  await main.getByTestId("recent-clubs").getByRole("button", { name: "Join" }).click();
  await shows(page.getByRole("dialog"), "Table Club", "by Mira Vale", "This club reviews join requests");
  await page.keyboard.press("Escape");
  await main.getByTestId("post-card").first().getByRole("button", { name: "Mira Vale" }).click();
  const card = page.getByRole("dialog", { name: "Author" });
  await shows(card, "@mira", "Plays every table.", "Game collection (1)", "Table Quest");
  await page.keyboard.press("Escape");
  await main.getByTestId("post-content").first().click();
  await shows(page.getByTestId("post-detail"), "#Strategy", "Corners are the best start.");
  await page.keyboard.press("Escape");

  // The account pages and their dialogs.
  await go("/account");
  await shows(main, "Tabler", "tabler@example.test");
  await main.getByRole("button", { name: "Edit Profile" }).click();
  const bio = page.getByRole("dialog").getByLabel("Bio");
  await page.waitForFunction((el) => el.value === "Sits at every table.", await bio.elementHandle());
  await page.keyboard.press("Escape");
  await go("/account/transactions");
  await shows(main, "Table Quest", "Refund approved", "ORDER ID : ord-t1");
  await main.getByRole("button", { name: /Table Quest/ }).click();
  await shows(page.getByRole("dialog"), "played for more than 2 hours", "View receipt");
  await page.keyboard.press("Escape");
  await go("/account/wishlist");
  await shows(main, "1 game", "Table Quest");
  await go("/account/library?view=list");
  await shows(main.getByRole("row", { name: /Table Quest/ }), "1.5 hrs", "6.0 MB");

  // The developer portal and the game editor.
  await go("/developer");
  await shows(main, "$4497.00", "300 sales", "Per-game analytics", "Table Quest");
  await go("/developer/games");
  await shows(main, "Table Quest", "View club");
  await go("/developer/api-tokens");
  await shows(main, "Build machine", "Created Jan 5, 2026 · Last used Feb 7, 2026", "Old laptop", "Created Nov 3, 2025 · Revoked Dec 24, 2025");
  await go("/developer/games/tg1");
  await shows(main, "Table Quest", "v2.0.0", "First Table", "Table Expansion", "Live Settings");
  // Each build in its own block: the game's, and the add-on's (by its dlcId).
  await shows(main.locator("#dlc"), "v1.1.0");
  assert.equal(await main.locator("#builds").getByText("v1.1.0").count(), 0);

  // The admin dashboard.
  await go("/dashboard");
  await shows(main, "$76,543.21", "77 sales", "Pending Pieces");
  await go("/dashboard/games");
  await shows(main, "Table Quest", "Tabletop Studio");
  await go("/dashboard/featured");
  await shows(main, "Table Quest", "Feb 14, 2026");
  await go("/dashboard/promoted");
  await shows(main, "Table Quest", "Feb 20, 2026");
  await go("/dashboard/developers");
  await shows(main, "Nia Forge", "nia@example.test", "Forge Works", "Mar 9, 2026");
  await go("/dashboard/refunds");
  await shows(main, "Rae Requester", "Not as expected");
  await go("/dashboard/refunds/rr1");
  await shows(main, "Requested by Rae Requester (rae@example.test)");
  await go("/dashboard/dlc");
  await shows(main, "Table Expansion", "Table Quest");
  await go("/dashboard/dlc/td1");
  await shows(main, "Four new tables.");
  await go("/dashboard/review/tg1");
  await shows(main, "Tabletop Studio", "This game is approved, not pending review.");

  // The Messages panel: friends with their chats, requests, clubs, the
  // settings, blocked users and the search.
  await page.getByRole("button", { name: /^Messages/ }).click();
  const panel = page.getByRole("dialog", { name: "Communication panel" });
  await shows(panel, "Requests (1)", "Quinn Ask", "Friends (1)", "See you at the table");
  /** The picture of the panel's row of `name`. */
  const rowPicture = (name) => panel.getByRole("button", { name: new RegExp(name) }).locator("img").first().getAttribute("src");
  assert.equal(await rowPicture("Quinn Ask"), picture("quinn"));
  await panel.getByTestId("friend-row").getByText("2").waitFor();
  await panel.getByRole("tab", { name: "Clubs" }).click();
  await shows(panel, "Table Club", "42 members · Moderator");
  await panel.getByRole("button", { name: /Table Club/ }).click();
  await shows(panel, "Welcome to the club table");
  await panel.getByRole("tab", { name: "Status" }).click();
  await panel.getByRole("button", { name: "Blocked Users" }).click();
  await shows(panel, "Bram Block");
  assert.equal(await rowPicture("Bram Block"), picture("bram"));
  await panel.getByRole("button", { name: "← Back" }).click();
  await panel.getByRole("button", { name: "Communication Settings" }).click();
  // The controls show the stored preferences once they are read (one answer sets them all).
  await panel.getByRole("radio", { name: /^Nobody/, checked: true }).waitFor();
  assert.equal(await panel.getByLabel("Profile Visibility").inputValue(), "friend");
  await panel.getByRole("tab", { name: "Add Friends" }).click();
  await panel.getByLabel("Search users").fill("so");
  await shows(panel, "Sol Seek");
  assert.equal(await rowPicture("Sol Seek"), picture("sol"));
  assert.deepEqual(failures, []);
  await ctx.close();
}

/** The routes every view is reached by, and the dialogs and panels that open on them. */
const openPanel = async (page, tab) => {
  await page.getByRole("button", { name: /^Messages/ }).click();
  const panel = page.getByRole("dialog", { name: "Communication panel" });
  await panel.getByRole("tab", { name: tab, exact: true }).click();
  return panel;
};
const VISITS = [
  "/", "/browse", "/games/table-quest", "/games/table-quest/achievements", "/games/table-quest/community", "/games/table-quest/community?tab=hot",
  "/games/table-quest/community?tab=my", "/games/table-quest/community?tab=my-comments", "/games/another-quest", "/community", "/account",
  "/account/transactions", "/account/wishlist", "/account/library", "/account/library?view=list", "/account/wallet", "/developer", "/developer/games",
  "/developer/api-tokens", "/developer/games/tg1", "/developer/games/tg9", "/dashboard", "/dashboard/games", "/dashboard/featured", "/dashboard/promoted",
  "/dashboard/developers", "/dashboard/refunds", "/dashboard/refunds/rr1", "/dashboard/dlc", "/dashboard/dlc/td1", "/dashboard/review/tg1", "/dashboard/review/tg9",
].map((path) => [path]).concat([
  ["/account", "the profile editor", (page) => page.getByRole("main").getByRole("button", { name: "Edit Profile" }).click()],
  ["/", "the Messages panel's friends", (page) => openPanel(page, "Friends")],
  ["/", "the Messages panel's club chats", (page) => openPanel(page, "Clubs")],
  ["/", "the Messages panel's search", async (page) => (await openPanel(page, "Add Friends")).getByLabel("Search users").fill("so")],
  ["/", "the Messages panel's status", (page) => openPanel(page, "Status")],
  ["/", "the blocked users", async (page) => (await openPanel(page, "Status")).getByRole("button", { name: "Blocked Users" }).click()],
  ["/", "the communication settings", async (page) => (await openPanel(page, "Status")).getByRole("button", { name: "Communication Settings" }).click()],
]);

// The answers of other shapes than their records': each query the table
// answers (the session's excepted) answers one of these.
const OTHER_SHAPES = [
  ["an empty record", {}],
  ["a number", 3],
  ["a text", "three"],
  ["a list of a record without its id", [{ title: "Untitled", name: "Nameless", nickname: "Nick" }]],
  ["null", null],
];

/** What a view shows that is not done: a skeleton, a spinner, a "Loading" text (in the page and in an open dialog). */
const settled = () => {
  const parts = [document.querySelector("main"), ...document.querySelectorAll('[role="dialog"]')].filter(Boolean);
  return parts.length > 0 && parts.every((p) => !p.querySelector(".skeleton, .spinner") && !/Loading/.test(p.innerText));
};

export async function run({ check, newPage, svc, assert }) {
  const answers = tableAnswers(svc.config.assetBase);
  await check("every view shows the backend's answers in their shapes: the message toast with its sender, the tokens' dates, the lists", () =>
    answering(svc, answers, () => visitEveryView({ newPage, svc, assert }, answers)),
  );
  await check("every view shows the items of its shape when each list also holds null, an empty record and an item without its id", () =>
    answering(svc, badItemsIn(answers), () => visitEveryView({ newPage, svc, assert }, answers)),
  );
  await check("no view fails or keeps loading when the answers are of other shapes (an empty record, a number, a text, a list, null)", async () => {
    const problems = [];
    // Every query the table answers gives `bad`, but the session's, and the
    // game's detail and record of the table's game, which open the views
    // inside the game's page and the editor (another game's are `bad`).
    const kept = { "table-quest": "games:getGameDetail", tg1: "games:getGame" };
    for (const [shape, bad] of OTHER_SHAPES) {
      const given = Object.fromEntries(Object.keys(answers).map((f) => [f, bad]));
      given["users:getSessionUser"] = answers["users:getSessionUser"];
      for (const [key, f] of Object.entries(kept)) given[f] = (args) => (args.slug === key || args.gameId === key ? answers[f] : bad);
      await answering(svc, given, async () => {
        const { ctx, page } = await newPage({ desktop: true, token: "sess-admin" });
        const errors = [];
        page.on("pageerror", (e) => errors.push(e.message));
        await page.goto(svc.webUrl + "/");
        for (const [path, what, open] of VISITS) {
          const where = `${what ?? path} with ${shape}`;
          // A dialog of the last visit closes first.
          for (let i = 0; i < 3 && (await page.getByRole("dialog").count()); i++) await page.keyboard.press("Escape");
          await moveTo(page, path);
          try {
            if (open) await open(page);
            await page.waitForFunction(settled, null, { timeout: 8000 });
          } catch (e) {
            problems.push(`${where}: ${e.message.split("\n")[0]}`);
          }
          const failed = page.getByText(/could not be shown/);
          if (await failed.count()) problems.push(`${where}: ${await failed.first().innerText()}`);
          for (const m of errors.splice(0)) problems.push(`${where}: page error ${m}`);
        }
        await ctx.close();
      });
    }
    assert.deepEqual(problems, []);
  });
}
