// The settings of a live (approved) game: prices, links and the community
// ID, changed without a new review.
import { useEffect, useState } from "react";
import { useBackend } from "../../../../shared/backend/react";
import { failureText } from "../../../../shared/backend/client";
import { dollarsToCents } from "../../../../shared/lib/rules";
import { ErrorText } from "../../../../shared/components/ui";
import type { EditorGame } from "./common";

export function LiveSettings({ game }: { game: EditorGame }) {
  const client = useBackend();
  const [v, setV] = useState({ price: ((game.price ?? 0) / 100).toFixed(2), originalPrice: game.originalPrice != null ? (game.originalPrice / 100).toFixed(2) : "", ormixPrice: game.ormixPrice != null ? String(game.ormixPrice) : "", websiteUrl: game.websiteUrl ?? "", supportUrl: game.supportUrl ?? "", communityId: game.communityId ?? "" });
  const [msg, setMsg] = useState<{ text: string; failed: boolean } | null>(null);
  useEffect(() => setMsg(null), [v]);
  const save = async () => {
    const o = v.ormixPrice.trim() === "" ? NaN : Number(v.ormixPrice);
    try {
      await client.mutation("games.updateApprovedGame", {
        gameId: game._id, price: dollarsToCents(v.price), ...(v.originalPrice.trim() ? { originalPrice: dollarsToCents(v.originalPrice) } : {}), ...(Number.isFinite(o) && o >= 0 ? { ormixPrice: o } : {}),
        ...(v.websiteUrl.trim() ? { websiteUrl: v.websiteUrl.trim() } : {}), ...(v.supportUrl.trim() ? { supportUrl: v.supportUrl.trim() } : {}), ...(v.communityId.trim() ? { communityId: v.communityId.trim() } : {}),
      });
      setMsg({ text: "Changes saved successfully.", failed: false });
    } catch (e) {
      setMsg({ text: failureText(e, "Could not save changes"), failed: true });
    }
  };
  const f = (k: keyof typeof v, label: string) => <label className="col">{label}<input aria-label={label} value={v[k]} onChange={(e) => setV({ ...v, [k]: e.target.value })} /></label>;
  return (
    <div className="col">
      <p className="muted">Price, links and community fields can be updated on a live game. All other fields require resubmission.</p>
      {f("price", "Price")}{f("originalPrice", "Original Price")}{f("ormixPrice", "ORMIX Price")}{f("websiteUrl", "Website")}{f("supportUrl", "Support")}{f("communityId", "Community ID")}
      {msg && (msg.failed ? <ErrorText>{msg.text}</ErrorText> : <p>{msg.text}</p>)}
      <button className="primary" onClick={() => void save()}>Save Changes</button>
    </div>
  );
}
