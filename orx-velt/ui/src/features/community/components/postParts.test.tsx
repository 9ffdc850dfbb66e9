// @vitest-environment jsdom
// A post's thumbnails as a screen reader names them: each by its kind and
// its place among the post's items, so that they can be told apart.
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render } from "../../../shared/testing/render";
import { MediaStrip } from "./postParts";

describe("a post's thumbnails", () => {
  afterEach(cleanup);

  it("are buttons named by their kind and place", async () => {
    const media = [{ url: "a.png", type: "image/png" }, { url: "b.mp4", type: "video/mp4" }, { url: "c.jpg" }];
    const host = await render(<MediaStrip media={media} onViewer={() => {}} />);
    const names = [...host.querySelectorAll("button")].map((b) => b.getAttribute("aria-label"));
    expect(names).toEqual(["Expand image 1 of 3", "Expand video 2 of 3", "Expand image 3 of 3"]);
  });
});
