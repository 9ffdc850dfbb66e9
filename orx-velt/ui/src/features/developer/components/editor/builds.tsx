// The game editor's builds: one platform's build and the form that uploads a
// new one.
import { useReducer, useState } from "react";
import { useBackend, useRefusal } from "../../../../shared/backend/react";
import { failureText } from "../../../../shared/backend/client";
import { uploadThrough } from "../../../../shared/backend/upload";
import { formatSize } from "../../../../shared/lib/format";
import { buildRule, checkUpload, missingBuildItems, wholeBytes } from "../../../../shared/lib/rules";
import { CHECKSUM_LIMIT, installSizeOf, launchCandidates, readZipEntries, sha256Hex } from "../../../../shared/lib/zip";
import { buildDraftReducer, emptyBuildDraft, type TypedField } from "./buildDraft";
import type { Build, EditorGame } from "./common";
import { ErrorText } from "../../../../shared/components/ui";

const KIND_LABEL = { hosted: "hosted", external: "external link", manifest: "delta-patch (CLI)" } as const;

const PLATFORM_NAME: Record<string, string> = { windows: "Windows", macos: "macOS", android: "Android (APK)" };

export function BuildBlock({ game, platform, dlcId }: { game: EditorGame; platform: string; dlcId?: string }) {
  const client = useBackend();
  const all = (game.builds ?? []).filter((b) => b.platform === platform && (b.dlcId ?? undefined) === dlcId);
  const current = all.find((b) => b.isCurrent);
  const history = all.filter((b) => !b.isCurrent);
  const [form, setForm] = useState(false);
  // A removal the backend refuses is told beside the build.
  const refusal = useRefusal();
  return (
    <div className="card col" data-testid={`build-${platform}`}>
      <strong>{PLATFORM_NAME[platform] ?? platform}</strong>
      {current ? (
        <div className="col">
          <div className="row">v{current.version} ({KIND_LABEL[current.distribution.kind]}) <button onClick={() => void refusal.run(current._id, () => client.mutation("games.removeBuild", { buildId: current._id }), "Could not remove the build. Please try again.")}>Remove</button></div>
          {refusal.failure(current._id) && <ErrorText as="small">{refusal.failure(current._id)}</ErrorText>}
          <small>Download {formatSize(current.fileSize)} · Install {formatSize(current.installSize)}{current.launchPath ? ` · Launch ${current.launchPath}` : ""}</small>
          {current.manifestStats && <small>{current.manifestStats.fileCount} files · {current.manifestStats.changedFiles} changed · {formatSize(current.manifestStats.newBytes)} new · {formatSize(current.manifestStats.reusedBytes)} reused</small>}
        </div>
      ) : <p className="muted">No build yet.</p>}
      {history.length > 0 && (
        <div className="col">
          <small>{history.length} previous version{history.length > 1 ? "s" : ""} kept as history:</small>
          {history.map((b) => <small key={b._id}>v{b.version} · {KIND_LABEL[b.distribution.kind]} · {b._creationTime ? new Date(b._creationTime).toLocaleDateString() : ""}</small>)}
        </div>
      )}
      {form ? <BuildForm gameId={game._id} platform={platform} dlcId={dlcId} first={!current} onDone={() => setForm(false)} /> : <button onClick={() => setForm(true)}>+ New version</button>}
    </div>
  );
}

function BuildForm({ gameId, platform, dlcId, first, onDone }: { gameId: string; platform: string; dlcId?: string; first: boolean; onDone(): void }) {
  const client = useBackend();
  const android = platform === "android";
  const [d, dispatch] = useReducer(buildDraftReducer, undefined, emptyBuildDraft);
  const { kind, version, launch, candidates, file, url, size, install, autoInstall, sha, hashing, notes, pct, err, missing } = d;
  const set = (field: TypedField, value: string) => dispatch({ type: "set", field, value });
  const pick = async (f: File) => {
    const bad = checkUpload(f, buildRule(platform));
    if (bad) return dispatch({ type: "refused", err: bad });
    dispatch({ type: "picked", file: f, android });
    try {
      const u = await uploadThrough(client, "storage.getBuildUploadUrl", { gameId, platform, version, contentType: f.type || "application/zip" }, f, (pct) => dispatch({ type: "progress", pct }));
      dispatch({ type: "uploaded", storageKey: u.storageKey });
    } catch (e) {
      return dispatch({ type: "uploadFailed", err: failureText(e, "Upload failed") });
    }
    if (!android && f.name.toLowerCase().endsWith(".zip")) {
      try {
        const entries = await readZipEntries(f);
        dispatch({ type: "archive", installSize: installSizeOf(entries), candidates: launchCandidates(entries, platform === "macos" ? "macos" : "windows") });
      } catch (e) {
        dispatch({ type: "failed", err: (e as Error).message });
      }
    }
    if (f.size <= CHECKSUM_LIMIT) {
      dispatch({ type: "hashing", on: true });
      try {
        dispatch({ type: "hashed", sha: await sha256Hex(f) });
      } finally {
        dispatch({ type: "hashing", on: false });
      }
    }
  };
  const save = async () => {
    const dl = wholeBytes(size);
    const inst = wholeBytes(install) || dl;
    const miss = missingBuildItems({ version, launchPath: launch, sha256: sha, downloadSize: dl, kind, uploaded: !!d.storageKey, downloadUrl: url, android });
    dispatch({ type: "missing", items: miss });
    if (miss.length) return;
    try {
      await client.mutation("games.addBuild", {
        gameId, dlcId, platform, version: version.trim(), distribution: kind === "hosted" ? { kind: "hosted", storageKey: d.storageKey } : { kind: "external", downloadUrl: url.trim() },
        fileSize: dl, installSize: inst, sha256: sha.trim(), launchPath: android ? launch.trim() || file?.name || "app.apk" : launch.trim(), releaseNotes: notes,
      });
      onDone();
    } catch (e) {
      dispatch({ type: "failed", err: failureText(e, "Could not save the build") });
    }
  };
  return (
    <div className="col" data-testid="build-form">
      <div className="row">
        <label className="row"><input type="radio" checked={kind === "hosted"} onChange={() => set("kind", "hosted")} /> Upload to store</label>
        <label className="row"><input type="radio" checked={kind === "external"} onChange={() => set("kind", "external")} /> External download link</label>
      </div>
      <label className="col">Version *<input aria-label="Version" value={version} onChange={(e) => set("version", e.target.value)} /></label>
      {!android && (
        <label className="col">Launch Path *
          <input aria-label="Launch Path" placeholder={platform === "macos" ? "Game.app" : "bin\\Game.exe"} value={launch} onChange={(e) => set("launch", e.target.value)} />
          {candidates.length > 0 && <select aria-label="Detected launch candidates" value={launch} onChange={(e) => set("launch", e.target.value)}>{candidates.map((c) => <option key={c} value={c}>{c}</option>)}</select>}
        </label>
      )}
      {kind === "hosted" ? (
        <label className="col">Build file
          <input type="file" aria-label="Build file" disabled={!version.trim()} accept={android ? ".apk" : ".zip,.gz,.tar,.7z,.dmg"} onChange={(e) => e.target.files?.[0] && void pick(e.target.files[0])} />
          {!version.trim() && <small className="muted">Enter the version above to enable file selection.</small>}
          {pct != null && <div className="progress"><div style={{ width: `${pct}%` }} /></div>}
        </label>
      ) : (
        <label className="col">Download URL *<input aria-label="Download URL" value={url} onChange={(e) => set("url", e.target.value)} /></label>
      )}
      <label className="col">Download Size (bytes) *<input aria-label="Download Size (bytes)" value={size} readOnly={!!file} onChange={(e) => set("size", e.target.value)} /></label>
      <label className="col">Install Size (bytes)<input aria-label="Install Size (bytes)" value={install} onChange={(e) => dispatch({ type: "install", value: e.target.value })} />{autoInstall && <small className="muted">Auto-detected from archive contents</small>}</label>
      <label className="col">SHA-256 *{hashing && " — computing…"}
        <input aria-label="SHA-256" value={sha} onChange={(e) => set("sha", e.target.value.trim())} data-testid="sha256" />
        {file && file.size > CHECKSUM_LIMIT && <small className="muted">Files over {formatSize(CHECKSUM_LIMIT)} need a manually entered SHA-256.</small>}
      </label>
      <label className="col">Release Notes<textarea aria-label="Release Notes" value={notes} onChange={(e) => set("notes", e.target.value)} /></label>
      <small className="muted">Builds over 100 MB are best published with the separate build tool (delta patches).</small>
      {missing.length > 0 && <ErrorText>Missing: {missing.join(", ")}</ErrorText>}
      {err && <ErrorText>{err}</ErrorText>}
      <div className="row"><button onClick={onDone}>Cancel</button><button className="primary" onClick={() => void save()}>{first ? "Save build" : "Add version"}</button></div>
    </div>
  );
}
