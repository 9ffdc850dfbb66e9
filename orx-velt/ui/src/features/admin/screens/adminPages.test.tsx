// @vitest-environment jsdom
// The administration pages as an admin meets them: their lists when the
// backend answers null, and a page that fails to render inside the frame.
import { act } from "react";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, type Answers } from "../../../shared/testing/render";
import { AdminDevelopers } from "./AdminDevelopers";
import { AdminFeatured } from "./AdminFeatured";
import { AdminLayout } from "./AdminLayout";
import { AdminPromoted } from "./AdminPromoted";

/** A page that fails as it renders (a fault of the page's own code). */
function Failing(): never {
  throw new Error("the page broke");
}

const dashboard = (path: string, answers: Answers) =>
  render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/dashboard" element={<AdminLayout />}>
          <Route path="featured" element={<AdminFeatured />} />
          <Route path="promoted" element={<AdminPromoted />} />
          <Route path="developers" element={<AdminDevelopers />} />
          <Route path="failing" element={<Failing />} />
        </Route>
      </Routes>
    </MemoryRouter>,
    answers,
  );

const LISTS: [string, string, string][] = [
  ["/dashboard/developers", "developers.listDevelopers", "No developer requests yet."],
  ["/dashboard/featured", "featuredGames.listFeaturedAdmin", "No featured games yet. Feature games from the all games table."],
  ["/dashboard/promoted", "promotedGames.listPromotedAdmin", "No promoted games yet. Promote games from the all games table."],
];

describe("the admin list pages", () => {
  afterEach(cleanup);

  it.each(LISTS)("%s shows a null list answer as an empty list", async (path, fn, empty) => {
    const host = await dashboard(path, { [fn]: null });
    expect(host.querySelector("tbody")?.textContent).toBe(empty);
    expect(host.querySelector("h1")).not.toBeNull();
    expect(host.querySelector('[role="alert"]')).toBeNull();
  });

  it("keeps a page that fails inside the frame: the tabs stand, the error is told, another tab shows", async () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    const host = await dashboard("/dashboard/failing", { "featuredGames.listFeaturedAdmin": [] });
    const nav = host.querySelector('nav[aria-label="Admin dashboard navigation"]');
    expect(nav?.querySelectorAll("a").length).toBe(7);
    const alert = host.querySelector('[role="alert"]');
    expect(alert?.querySelector("h1")?.textContent).toBe("This page could not be shown");
    expect(alert?.textContent).toContain("An error stopped it: the page broke");
    const featured = [...nav!.querySelectorAll("a")].find((a) => a.textContent === "Featured")!;
    await act(async () => featured.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 })));
    expect(host.querySelector('[role="alert"]')).toBeNull();
    expect(host.querySelector("h1")?.textContent).toBe("Featured games");
    quiet.mockRestore();
  });
});
