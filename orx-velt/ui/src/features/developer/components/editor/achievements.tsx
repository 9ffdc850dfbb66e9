// The game editor's achievements: the list and the editor of one.
import { useState } from "react";
import { assetUrl } from "../../../../shared/config";
import { useBackend, useListQuery, useRefusal } from "../../../../shared/backend/react";
import { failureText } from "../../../../shared/backend/client";
import { uploadThrough } from "../../../../shared/backend/upload";
import { id, opt, record, text } from "../../../../shared/backend/answers";
import { checkUpload, gameImageRule } from "../../../../shared/lib/rules";
import { useFields, useNamedKey } from "./fields";
import { ErrorText } from "../../../../shared/components/ui";

interface Achievement { _id: string; key?: string; name: string; description?: string; reward?: string; thumbnailUrl?: string }
const Achievement = record<Achievement>({ _id: id, key: opt(text), name: text, description: opt(text), reward: opt(text), thumbnailUrl: opt(text) });

export function Achievements({ gameId }: { gameId: string }) {
  const client = useBackend();
  const list = useListQuery("achievements.listForGame", { gameId }, Achievement);
  const [edit, setEdit] = useState<Achievement | "new" | null>(null);
  // A deletion the backend refuses is told in the achievement's row.
  const refusal = useRefusal();
  const remove = (a: Achievement) =>
    refusal.run(a._id, async () => {
      await client.mutation("achievements.removeAchievement", { achievementId: a._id });
      if (a.thumbnailUrl) client.action("storage.deleteObject", { gameId, storageKey: a.thumbnailUrl }).catch(() => {});
    }, "Could not delete the achievement. Please try again.");
  return (
    <div className="col">
      {list === undefined ? <p>Loading…</p> : list.length === 0 ? <p className="muted">No achievements yet.</p> : list.map((a) => (
        <div key={a._id} className="row">
          {a.thumbnailUrl ? <img src={assetUrl(a.thumbnailUrl)} width={40} alt="" /> : <span className="chip">No art</span>}
          <strong>{a.name}</strong> <code>{a.key}</code> <span>{a.reward}</span> <small className="muted">{a.description}</small>
          <button onClick={() => setEdit(a)}>Edit</button>
          <button onClick={() => void remove(a)}>Delete</button>
          {refusal.failure(a._id) && <ErrorText as="small">{refusal.failure(a._id)}</ErrorText>}
        </div>
      ))}
      {edit ? <AchievementEditor gameId={gameId} a={edit === "new" ? null : edit} onDone={() => setEdit(null)} /> : <button onClick={() => setEdit("new")}>+ Add achievement</button>}
    </div>
  );
}

function AchievementEditor({ gameId, a, onDone }: { gameId: string; a: Achievement | null; onDone(): void }) {
  const client = useBackend();
  const { name, key, rename, rekey } = useNamedKey(a?.name ?? "", a?.key ?? "");
  const [f, set] = useFields(() => ({ reward: a?.reward ?? "", desc: a?.description ?? "", thumb: a?.thumbnailUrl as string | undefined, err: null as string | null }));
  const { reward, desc, thumb, err } = f;
  const setErr = (e: string | null) => set("err", e);
  const badge = async (f: File) => {
    const bad = checkUpload(f, gameImageRule);
    setErr(bad);
    if (bad) return;
    try {
      const u = await uploadThrough(client, "storage.getAchievementThumbnailUploadUrl", { gameId }, f);
      if (thumb && thumb !== a?.thumbnailUrl) client.action("storage.deleteObject", { gameId, storageKey: thumb }).catch(() => {});
      set("thumb", u.storageKey);
    } catch (e) {
      setErr(failureText(e, "Upload failed"));
    }
  };
  const save = async () => {
    if (!name.trim()) return setErr("Name is required");
    const body = { ...(key.trim() ? { key: key.trim() } : {}), name: name.trim(), description: desc.trim(), reward: reward.trim(), thumbnailUrl: thumb };
    try {
      if (a) await client.mutation("achievements.updateAchievement", { achievementId: a._id, ...body });
      else await client.mutation("achievements.addAchievement", { gameId, ...body });
      onDone();
    } catch (e) {
      setErr(failureText(e, "Could not save the achievement"));
    }
  };
  return (
    <div className="card col">
      <label className="col">Badge image<input type="file" accept="image/png,image/jpeg,image/webp" onChange={(e) => e.target.files?.[0] && void badge(e.target.files[0])} /></label>
      <label className="col">Name *<input aria-label="Achievement name" placeholder="First Blood" value={name} onChange={(e) => rename(e.target.value)} /></label>
      <label className="col">Key<input aria-label="Achievement key" value={key} onChange={(e) => rekey(e.target.value)} /><small className="muted">Report this key from your game when the player earns it. Auto-filled from the name.</small></label>
      <label className="col">Reward<input aria-label="Reward" value={reward} onChange={(e) => set("reward", e.target.value)} /></label>
      <label className="col">Description<textarea aria-label="Achievement description" value={desc} onChange={(e) => set("desc", e.target.value)} /></label>
      {err && <ErrorText>{err}</ErrorText>}
      <div className="row"><button onClick={onDone}>Cancel</button><button className="primary" onClick={() => void save()}>{a ? "Save changes" : "Add achievement"}</button></div>
    </div>
  );
}
