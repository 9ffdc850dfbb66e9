// The game editor's add-ons: the list and the editor of one.
import { useState } from "react";
import { useBackend, useQuery } from "../../../../shared/backend/react";
import { failureText } from "../../../../shared/backend/client";
import { keyFromName } from "../../../../shared/lib/rules";
import type { Build, EditorGame } from "./common";
import { BuildBlock } from "./builds";

const DLC_STATUS: Record<string, string> = { draft: "Draft", pending_review: "Pending review", approved: "Approved", rejected: "Rejected" };

interface Dlc { _id: string; key?: string; title: string; status: string; consumable?: boolean; price: number; ormixPrice?: number; shortDescription?: string; description?: string; rejectionReason?: string; builds?: Build[] }

export function AddOns({ game }: { game: EditorGame }) {
  const client = useBackend();
  const list = useQuery<Dlc[]>("dlc.listForGame", { gameId: game._id });
  const [edit, setEdit] = useState<Dlc | "new" | null>(null);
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
              <button onClick={() => void client.mutation("dlc.submitDlcForReview", { dlcId: d._id })}>Submit for review</button>
              <button onClick={() => void client.mutation("dlc.deleteDlc", { dlcId: d._id })}>Delete</button>
            </div>
          )}
          <small className="muted">Optional — only add a build if this DLC ships its own download (e.g. an expansion). Leave empty for a content unlock the base game checks for.</small>
          {(["windows", "macos"] as const).map((p) => <BuildBlock key={p} game={game} platform={p} dlcId={d._id} builds={d.builds ?? game.builds} />)}
        </div>
      ))}
      {edit ? <DlcEditor gameId={game._id} d={edit === "new" ? null : edit} onDone={() => setEdit(null)} /> : <button onClick={() => setEdit("new")}>+ New add-on</button>}
    </div>
  );
}

function DlcEditor({ gameId, d, onDone }: { gameId: string; d: Dlc | null; onDone(): void }) {
  const client = useBackend();
  const [title, setTitle] = useState(d?.title ?? "");
  const [key, setKey] = useState(d?.key ?? "");
  const [keyEdited, setKeyEdited] = useState(!!d?.key);
  const [price, setPrice] = useState(d ? String(d.price) : "");
  const [ormix, setOrmix] = useState(d?.ormixPrice != null ? String(d.ormixPrice) : "");
  const [consumable, setConsumable] = useState(!!d?.consumable);
  const [short, setShort] = useState(d?.shortDescription ?? "");
  const [desc, setDesc] = useState(d?.description ?? "");
  const [err, setErr] = useState<string | null>(null);
  const save = async () => {
    const p = Number(price);
    const o = ormix.trim() === "" ? undefined : Number(ormix);
    if (!title.trim()) return setErr("Title is required");
    if (price.trim() === "" || !Number.isFinite(p) || p < 0) return setErr("Enter a valid price");
    if (o !== undefined && (!Number.isFinite(o) || o < 0)) return setErr("Enter a valid ORMIX price");
    const body = { key: key.trim(), title: title.trim(), shortDescription: short.trim(), description: desc.trim(), price: p, ormixPrice: o, consumable };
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
      <label className="col">Title *<input aria-label="Add-on title" value={title} onChange={(e) => (setTitle(e.target.value), !keyEdited && setKey(keyFromName(e.target.value)))} /></label>
      <label className="col">Key<input aria-label="Add-on key" value={key} onChange={(e) => (setKey(e.target.value), setKeyEdited(true))} /><small className="muted">Report this key from your game to check whether the player owns it. Auto-filled from the title.</small></label>
      <label className="col">Price (cents) *<input aria-label="Price (cents)" value={price} onChange={(e) => setPrice(e.target.value)} /></label>
      <label className="col">ORMIX price<input aria-label="ORMIX price" value={ormix} onChange={(e) => setOrmix(e.target.value)} /></label>
      <label className="row"><input type="checkbox" checked={consumable} onChange={(e) => setConsumable(e.target.checked)} /> Consumable (e.g. a currency pack or single-use boost) — never refundable</label>
      <label className="col">Short description<input aria-label="Short description" value={short} onChange={(e) => setShort(e.target.value)} /></label>
      <label className="col">Description<textarea aria-label="Add-on description" value={desc} onChange={(e) => setDesc(e.target.value)} /></label>
      {err && <p className="error">{err}</p>}
      <div className="row"><button onClick={onDone}>Cancel</button><button className="primary" onClick={() => void save()}>Save</button></div>
    </div>
  );
}
