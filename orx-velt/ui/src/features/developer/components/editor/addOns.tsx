// The game editor's add-ons: the list and the editor of one.
import { useState } from "react";
import { useBackend, useListQuery, useRefusal } from "../../../../shared/backend/react";
import { failureText } from "../../../../shared/backend/client";
import { bool, id, num, opt, record, text } from "../../../../shared/backend/answers";
import type { EditorGame } from "./common";
import { useFields, useNamedKey } from "./fields";
import { BuildBlock } from "./builds";
import { ErrorText } from "../../../../shared/components/ui";

const DLC_STATUS: Record<string, string> = { draft: "Draft", pending_review: "Pending review", approved: "Approved", rejected: "Rejected" };

/** An add-on as `dlc.listForGame` gives it (its builds are among the game's, by their dlcId). */
interface Dlc { _id: string; key?: string; title: string; status: string; consumable?: boolean; price: number; ormixPrice?: number; shortDescription?: string; description?: string; rejectionReason?: string }
const Dlc = record<Dlc>({
  _id: id, key: opt(text), title: text, status: text, consumable: opt(bool), price: num, ormixPrice: opt(num), shortDescription: opt(text), description: opt(text), rejectionReason: opt(text),
});

export function AddOns({ game }: { game: EditorGame }) {
  const client = useBackend();
  const list = useListQuery("dlc.listForGame", { gameId: game._id }, Dlc);
  const [edit, setEdit] = useState<Dlc | "new" | null>(null);
  // A submission or deletion the backend refuses is told beside the add-on's buttons.
  const refusal = useRefusal();
  return (
    <div className="col">
      {(list ?? []).map((d) => (
        <div key={d._id} className="card col">
          <div className="row"><strong>{d.title}</strong> <code>{d.key}</code> <span className="badge">{DLC_STATUS[d.status] ?? d.status}</span> {d.consumable && <span className="badge">Non-refundable</span>} <span>${(d.price / 100).toFixed(2)}</span> {d.ormixPrice != null && <span>{d.ormixPrice} ORMIX</span>}</div>
          {d.shortDescription && <small>{d.shortDescription}</small>}
          {d.status === "rejected" && <small className="error">Rejected: {d.rejectionReason}</small>}
          {(d.status === "draft" || d.status === "rejected") && (
            <div className="row">
              <button onClick={() => setEdit(d)}>Edit</button>
              <button onClick={() => void refusal.run(d._id, () => client.mutation("dlc.submitDlcForReview", { dlcId: d._id }), "Could not submit the add-on. Please try again.")}>Submit for review</button>
              <button onClick={() => void refusal.run(d._id, () => client.mutation("dlc.deleteDlc", { dlcId: d._id }), "Could not delete the add-on. Please try again.")}>Delete</button>
            </div>
          )}
          {refusal.failure(d._id) && <ErrorText as="small">{refusal.failure(d._id)}</ErrorText>}
          <small className="muted">Optional — only add a build if this DLC ships its own download (e.g. an expansion). Leave empty for a content unlock the base game checks for.</small>
          {(["windows", "macos"] as const).map((p) => <BuildBlock key={p} game={game} platform={p} dlcId={d._id} />)}
        </div>
      ))}
      {edit ? <DlcEditor gameId={game._id} d={edit === "new" ? null : edit} onDone={() => setEdit(null)} /> : <button onClick={() => setEdit("new")}>+ New add-on</button>}
    </div>
  );
}

function DlcEditor({ gameId, d, onDone }: { gameId: string; d: Dlc | null; onDone(): void }) {
  const client = useBackend();
  const { name: title, key, rename, rekey } = useNamedKey(d?.title ?? "", d?.key ?? "");
  const [f, set] = useFields(() => ({
    price: d ? String(d.price) : "", ormix: d?.ormixPrice != null ? String(d.ormixPrice) : "", consumable: !!d?.consumable,
    short: d?.shortDescription ?? "", desc: d?.description ?? "", err: null as string | null,
  }));
  const { price, ormix, consumable, short, desc, err } = f;
  const setErr = (e: string | null) => set("err", e);
  const save = async () => {
    const p = Number(price);
    const o = ormix.trim() === "" ? undefined : Number(ormix);
    if (!title.trim()) return setErr("Title is required");
    if (price.trim() === "" || !Number.isFinite(p) || p < 0) return setErr("Enter a valid price");
    if (o !== undefined && (!Number.isFinite(o) || o < 0)) return setErr("Enter a valid ORMIX price");
    // The list gives no add-on's description: an edit that leaves the field
    // empty keeps the stored one (none is sent).
    const keepDescription = d !== null && typeof d.description !== "string" && desc.trim() === "";
    const body = { key: key.trim(), title: title.trim(), shortDescription: short.trim(), ...(keepDescription ? {} : { description: desc.trim() }), price: p, ormixPrice: o, consumable };
    try {
      if (d) await client.mutation("dlc.updateDlc", { dlcId: d._id, ...body });
      else await client.mutation("dlc.createDlc", { gameId, ...body });
      onDone();
    } catch (e) {
      setErr(failureText(e, "Could not save the add-on"));
    }
  };
  return (
    <div className="card col">
      <h4>{d ? "Edit add-on" : "New add-on"}</h4>
      <label className="col">Title *<input aria-label="Add-on title" value={title} onChange={(e) => rename(e.target.value)} /></label>
      <label className="col">Key<input aria-label="Add-on key" value={key} onChange={(e) => rekey(e.target.value)} /><small className="muted">Report this key from your game to check whether the player owns it. Auto-filled from the title.</small></label>
      <label className="col">Price (cents) *<input aria-label="Price (cents)" value={price} onChange={(e) => set("price", e.target.value)} /></label>
      <label className="col">ORMIX price<input aria-label="ORMIX price" value={ormix} onChange={(e) => set("ormix", e.target.value)} /></label>
      <label className="row"><input type="checkbox" checked={consumable} onChange={(e) => set("consumable", e.target.checked)} /> Consumable (e.g. a currency pack or single-use boost) — never refundable</label>
      <label className="col">Short description<input aria-label="Short description" value={short} onChange={(e) => set("short", e.target.value)} /></label>
      <label className="col">Description<textarea aria-label="Add-on description" value={desc} onChange={(e) => set("desc", e.target.value)} /></label>
      {err && <ErrorText>{err}</ErrorText>}
      <div className="row"><button onClick={onDone}>Cancel</button><button className="primary" onClick={() => void save()}>Save</button></div>
    </div>
  );
}
