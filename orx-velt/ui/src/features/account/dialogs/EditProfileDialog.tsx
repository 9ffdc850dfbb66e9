// The profile editor: picture and banner uploads, names, birth date and
// country, with the nickname's change lock.
import { useEffect, useState } from "react";
import { useForm } from "react-hook-form";
import { zodResolver } from "@hookform/resolvers/zod";
import { assetUrl } from "../../../shared/config";
import { useBackend, useQuery } from "../../../shared/backend/react";
import { uploadThrough } from "../../../shared/backend/upload";
import { num, opt, record, text } from "../../../shared/backend/answers";
import { useAuthStore } from "../../auth/store";
import { checkUpload, longDate, nicknameUnlocksAt, NICKNAME_LOCK_MS, profileImageRule, profileSchema } from "../../../shared/lib/rules";
import { useModalStore } from "../../../shared/stores/modal";
import { ErrorText, Modal } from "../../../shared/components/ui";
import { Icon } from "../../../shared/components/icons";

interface Me {
  nickname?: string;
  bio?: string;
  location?: string;
  website?: string;
  languagePreference?: string;
  avatarUrl?: string;
  backgroundUrl?: string;
  nicknameChangedAt?: number;
  walletAddress?: string;
}
/** The user's profile record (`users.getMe`). */
const Me = record<Me>({
  nickname: opt(text), bio: opt(text), location: opt(text), website: opt(text), languagePreference: opt(text), avatarUrl: opt(text), backgroundUrl: opt(text),
  nicknameChangedAt: opt(num), walletAddress: opt(text),
});

type ProfileForm = { nickname: string; bio: string; location: string; website: string; languagePreference: string };

/** One image drop zone: a chosen file (previewed) or the stored image, with removal. */
function ImageDrop({ label, removeLabel, stored, file, removed, disabled, onFile, onRemove, error }: { label: string; removeLabel: string; stored?: string; file: File | null; removed: boolean; disabled: boolean; onFile(f: File): void; onRemove(): void; error?: string | null }) {
  const [preview, setPreview] = useState<string | null>(null);
  useEffect(() => {
    if (!file) return setPreview(null);
    const u = URL.createObjectURL(file);
    setPreview(u);
    return () => URL.revokeObjectURL(u);
  }, [file]);
  const shown = preview ?? (removed ? null : stored ? assetUrl(stored) : null);
  return (
    <div
      className="card col"
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        const f = e.dataTransfer.files[0];
        if (f && !disabled) onFile(f);
      }}
    >
      {shown && <img src={shown} alt="" style={{ maxHeight: 90, objectFit: "cover" }} />}
      <label className="row">
        <span>{label}</span>
        <input type="file" accept="image/png,image/jpeg,image/webp,image/gif" aria-label={label} disabled={disabled} onChange={(e) => e.target.files?.[0] && onFile(e.target.files[0])} />
      </label>
      {(file || (stored && !removed)) && <button type="button" onClick={onRemove}>{removeLabel}</button>}
      {error && <ErrorText as="small">{error}</ErrorText>}
    </div>
  );
}

export function EditProfileDialog() {
  const client = useBackend();
  const close = useModalStore((s) => s.close);
  const me = useQuery("users.getMe", {}, Me);
  // The form is filled once, when the profile comes; the keys typed while the
  // dialog opened wait for that. A field the user typed into before (a click
  // into it while the profile was late) keeps what was typed.
  const [filled, setFilled] = useState(false);
  const f = useForm<ProfileForm>({ resolver: zodResolver(profileSchema), defaultValues: { nickname: "", bio: "", location: "", website: "", languagePreference: "" } });
  const [avatar, setAvatar] = useState<File | null>(null);
  const [cover, setCover] = useState<File | null>(null);
  const [avatarRemoved, setAvatarRemoved] = useState(false);
  const [coverRemoved, setCoverRemoved] = useState(false);
  const [fileErr, setFileErr] = useState<{ avatar?: string | null; cover?: string | null }>({});
  const [fail, setFail] = useState<string | null>(null);
  const [lockUntil, setLockUntil] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (me === undefined || filled) return;
    if (me) f.reset({ nickname: me.nickname ?? "", bio: me.bio ?? "", location: me.location ?? "", website: me.website ?? "", languagePreference: me.languagePreference ?? "" }, { keepDirtyValues: true });
    setFilled(true);
  }, [me]); // eslint-disable-line react-hooks/exhaustive-deps
  const locked = nicknameUnlocksAt(me?.nicknameChangedAt);
  const until = lockUntil ?? locked;
  const pick = (which: "avatar" | "cover") => (file: File) => {
    const e = checkUpload(file, profileImageRule);
    setFileErr((s) => ({ ...s, [which]: e }));
    if (e) return;
    if (which === "avatar") (setAvatar(file), setAvatarRemoved(false));
    else (setCover(file), setCoverRemoved(false));
  };
  const submit = f.handleSubmit(async (v) => {
    setFail(null);
    setBusy(true);
    try {
      const patch: Record<string, unknown> = { bio: v.bio.trim(), location: v.location.trim(), website: v.website.trim(), languagePreference: v.languagePreference.trim() };
      if (avatar) {
        try {
          const u = await uploadThrough(client, "storage.getProfileImageUploadUrl", { kind: "avatar" }, avatar);
          patch.avatarUrl = u.publicUrl ?? assetUrl(u.storageKey);
        } catch {
          return setFail("Failed to upload avatar. Please try again.");
        }
      } else if (avatarRemoved) patch.avatarUrl = "";
      if (cover) {
        try {
          const u = await uploadThrough(client, "storage.getProfileImageUploadUrl", { kind: "background" }, cover);
          patch.backgroundUrl = u.publicUrl ?? assetUrl(u.storageKey);
        } catch {
          return setFail("Failed to upload background image. Please try again.");
        }
      } else if (coverRemoved) patch.backgroundUrl = "";
      const nick = v.nickname.trim();
      if (!locked && nick && nick !== (me?.nickname ?? "")) patch.nickname = nick;
      const r = await client.mutation<{ success?: boolean; unlocksAt?: number } | null>("users.updateProfile", patch);
      if (r && r.success === false) {
        setLockUntil(r.unlocksAt ?? null);
        return;
      }
      const upd: Record<string, unknown> = {};
      if (patch.nickname) {
        upd.nickname = patch.nickname;
        upd.nicknameChangedAt = r?.unlocksAt ? r.unlocksAt - NICKNAME_LOCK_MS : Date.now();
      }
      if ("avatarUrl" in patch) upd.avatarUrl = (patch.avatarUrl as string) || undefined;
      useAuthStore.getState().updateProfile(upd);
      close();
    } catch {
      setFail("Failed to save. Please try again.");
    } finally {
      setBusy(false);
    }
  });
  const err = f.formState.errors;
  const field = (name: keyof ProfileForm, label: string, placeholder: string, area = false, readOnly = false) => (
    <label className="col" style={{ gap: ".2rem" }}>
      <span>{label} {readOnly && <Icon name="lock" />}</span>
      {area ? <textarea aria-label={label} placeholder={placeholder} {...f.register(name)} /> : <input aria-label={label} placeholder={placeholder} readOnly={readOnly} {...f.register(name)} />}
      {err[name] && <ErrorText as="small">{err[name]?.message}</ErrorText>}
    </label>
  );
  return (
    <Modal label="Edit Profile" ready={filled}>
      <h2>Edit Profile</h2>
      <p className="muted">Update your public profile details.</p>
      <form className="col" onSubmit={submit}>
        <ImageDrop label="Change cover" removeLabel="Remove background" stored={me?.backgroundUrl} file={cover} removed={coverRemoved} disabled={false} onFile={pick("cover")} onRemove={() => (cover ? setCover(null) : setCoverRemoved(true))} error={fileErr.cover} />
        <ImageDrop label="Change photo" removeLabel="Remove photo" stored={me?.avatarUrl} file={avatar} removed={avatarRemoved} disabled={false} onFile={pick("avatar")} onRemove={() => (avatar ? setAvatar(null) : setAvatarRemoved(true))} error={fileErr.avatar} />
        {field("nickname", "Name", "Your display name", false, !!locked)}
        {until && <small className="muted">Name can be changed again on {longDate(until)}.</small>}
        {field("bio", "Bio", "Tell people about yourself", true)}
        {field("location", "Location", "City, Country")}
        {field("website", "Website", "https://example.com")}
        {field("languagePreference", "Language", "e.g. English, Korean")}
        {fail && <ErrorText as="div" box>{fail}</ErrorText>}
        <div className="row">
          <button type="button" onClick={close}>Cancel</button>
          <button className="primary" type="submit" disabled={busy || me === undefined}>{busy ? "Saving…" : "Save Changes"}</button>
        </div>
      </form>
    </Modal>
  );
}
