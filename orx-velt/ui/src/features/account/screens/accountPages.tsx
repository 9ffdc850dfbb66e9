// The signed-in user's pages under /account: navigation, profile, points,
// purchases, wishlist and cart; and the profile, purchase-detail and
// coming-soon dialogs.
import { useEffect, useRef, useState } from "react";
import { Link, NavLink, Outlet, useLocation, useSearchParams } from "react-router-dom";
import { useForm } from "react-hook-form";
import { zodResolver } from "@hookform/resolvers/zod";
import { assetUrl, config } from "../../../shared/config";
import { useBackend, usePaginatedQuery, useQuery } from "../../../shared/backend/react";
import { uploadThrough } from "../../../shared/backend/upload";
import { useAuthStore } from "../../auth/store";
import { invoke, isDesktop } from "../../../shared/native/bridge";
import { formatLastPlayed, formatPlayTime, shortAddress } from "../../../shared/lib/format";
import { availablePoints, checkUpload, longDate, nicknameUnlocksAt, NICKNAME_LOCK_MS, pointsAmount, positiveInt, profileImageRule, profileSchema } from "../../../shared/lib/rules";
import type { Platforms } from "../../../shared/lib/platform";
import { useModalStore, type ModalParams } from "../../../shared/stores/modal";
import { CopyButton, Modal, Spinner } from "../../../shared/components/ui";
import { PlatformIcons } from "../../games/components/games";
import { MoreMenu } from "./account";
import { Icon } from "../../../shared/components/icons";

const NAV: { label: string; to: string; subs?: { label: string; to: string }[] }[] = [
  { label: "Account", to: "/account", subs: [{ label: "Profile", to: "/account" }, { label: "Points", to: "/account/points" }, { label: "Purchased", to: "/account/transactions" }] },
  { label: "Library", to: "/account/library" },
  { label: "Wishlist", to: "/account/wishlist" },
  { label: "Wallet", to: "/account/wallet", subs: [{ label: "Wallet", to: "/account/wallet" }, { label: "NFTs", to: "/account/wallet/nft" }, { label: "Transactions", to: "/account/wallet/history" }] },
];

export function AccountNav() {
  const { pathname } = useLocation();
  const [hover, setHover] = useState<string | null>(null);
  const inGroup = (g: (typeof NAV)[number]) => pathname === g.to || !!g.subs?.some((s) => pathname === s.to || (s.to !== g.to && pathname.startsWith(s.to + "/")));
  const active = NAV.find(inGroup);
  const underlined = hover ?? active?.to;
  return (
    <nav className="col" aria-label="Account navigation">
      <div className="tabs" style={{ margin: 0 }}>
        {NAV.map((g) => (
          <Link key={g.to} to={g.to} className={underlined === g.to ? "active" : ""} onMouseEnter={() => setHover(g.to)} onMouseLeave={() => setHover(null)} onFocus={() => setHover(g.to)} onBlur={() => setHover(null)}>
            {g.label}
          </Link>
        ))}
      </div>
      {active?.subs && (
        <div className="row">
          {active.subs.map((s) => (
            <NavLink key={s.to} to={s.to} end className={({ isActive }) => `chip${isActive ? " active" : ""}`}>{s.label}</NavLink>
          ))}
        </div>
      )}
    </nav>
  );
}

export function AccountLayout() {
  return (
    <div className="col">
      <AccountNav />
      <Outlet />
    </div>
  );
}

// ---- profile ----
const roleTone = (r?: string) => (r === "admin" ? "tone-error" : r === "developer" ? "tone-warning" : "muted");

export function ProfilePage() {
  const user = useAuthStore((s) => s.user);
  const open = useModalStore((s) => s.open);
  if (!user) return <p>You are not signed in.</p>;
  const letter = (user.nickname?.[0] ?? user.email?.[0] ?? "?").toUpperCase();
  return (
    <div className="col" data-testid="profile-page">
      <h1>My <em>Profile</em></h1>
      <p className="muted">View and manage your account details, connected wallet, and security.</p>
      <div className="card row">
        <span className="avatar" style={{ width: 64, height: 64, fontSize: 28 }}>{user.avatarUrl ? <img src={user.avatarUrl} alt="" width={64} height={64} /> : letter}</span>
        <div className="col" style={{ gap: 0 }}>
          <strong>{user.nickname || "Unnamed"}</strong>
          <span className="muted">{user.email}</span>
          <span className={`badge ${roleTone(user.role)}`}>{user.role ?? "user"}</span>
        </div>
      </div>
      <div className="card col">
        <h2 style={{ fontSize: "1.17em" }}>Account Details</h2>
        <div className="row"><strong>Name</strong> {user.nickname || "—"}</div>
        <div className="row"><strong>Email</strong> {user.email} <CopyButton text={user.email} /></div>
        {user.walletAddress && (
          <div className="row"><strong>Wallet</strong> <code>{user.walletAddress.length > 11 ? shortAddress(user.walletAddress) : user.walletAddress}</code> <CopyButton text={user.walletAddress} /></div>
        )}
        <div className="row"><strong>User ID</strong> <code>{user.identifier ?? ""}</code> <CopyButton text={user.identifier ?? ""} /></div>
      </div>
      <div className="card col">
        <h2 style={{ fontSize: "1.17em" }}>Password &amp; Security</h2>
        <p>Manage your profile details and password from Edit Profile — everything happens right here in the app.</p>
        <button className="primary" onClick={() => open("EditProfile")}>Edit Profile</button>
      </div>
    </div>
  );
}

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
      {error && <small className="error">{error}</small>}
    </div>
  );
}

export function EditProfileDialog() {
  const client = useBackend();
  const close = useModalStore((s) => s.close);
  const me = useQuery<Me | null>("users.getMe", {});
  const filled = useRef(false);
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
    if (!me || filled.current) return;
    filled.current = true;
    f.reset({ nickname: me.nickname ?? "", bio: me.bio ?? "", location: me.location ?? "", website: me.website ?? "", languagePreference: me.languagePreference ?? "" });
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
      {err[name] && <small className="error">{err[name]?.message}</small>}
    </label>
  );
  return (
    <Modal label="Edit Profile">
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
        {fail && <div className="error-box">{fail}</div>}
        <div className="row">
          <button type="button" onClick={close}>Cancel</button>
          <button className="primary" type="submit" disabled={busy || me === undefined}>{busy ? "Saving…" : "Save Changes"}</button>
        </div>
      </form>
    </Modal>
  );
}

export const NotificationSettingsDialog = () => (
  <Modal label="Notification Settings">
    <h2>Notification Settings</h2>
    <p className="muted">Choose what you get notified about.</p>
    <p>Notification settings are coming soon.</p>
  </Modal>
);
export const PreferencesDialog = () => (
  <Modal label="Preferences">
    <h2>Preferences</h2>
    <p className="muted">Manage your privacy and communication.</p>
    <p>Preferences are coming soon.</p>
  </Modal>
);

// ---- points ----
interface PointTx { id: string; createdAt: number; serviceName: string; description: string; amount: number; type: string }
interface PointPage { data: PointTx[]; total: number; page: number; limit: number; totalPages: number }
const emptyPage = (page: number, limit: number): PointPage => ({ data: [], total: 0, page, limit, totalPages: 1 });

/** Backend points: native commands in desktop mode, actions in the browser; the last request wins. */
function usePoints(page: number, limit: number) {
  const client = useBackend();
  const token = useAuthStore((s) => s.sessionToken);
  const [balance, setBalance] = useState<{ loading: boolean; value: number | null }>({ loading: true, value: null });
  const [txs, setTxs] = useState<PointPage | null>(null);
  const bSeq = useRef(0);
  const tSeq = useRef(0);
  useEffect(() => {
    const n = ++bSeq.current;
    const done = (v: number | null) => n === bSeq.current && setBalance({ loading: false, value: v });
    if (!token) return void done(null);
    setBalance({ loading: true, value: null });
    const unwrap = (r: unknown) => {
      const a = (typeof r === "string" ? JSON.parse(r) : r) as { success?: boolean; data?: unknown } | null;
      return a?.success ? availablePoints(a.data as never) : null;
    };
    (isDesktop()
      ? invoke<string>("fetch_user_zt", { sessionToken: token, apiKey: config.apiKey, apiUrl: config.apiUrl }).then(unwrap, (e) => (console.error("[getUserZt] error:", e), null))
      : client.action("zt.getUserZt", { sessionToken: token }).then(unwrap, () => null)
    ).then(done, () => done(null));
  }, [token, client]);
  useEffect(() => {
    const n = ++tSeq.current;
    const done = (v: PointPage) => n === tSeq.current && setTxs(v);
    setTxs(null);
    if (!token) return void done(emptyPage(page, limit));
    (isDesktop()
      ? invoke<string>("fetch_user_zt_transactions", { sessionToken: token, apiKey: config.apiKey, apiUrl: config.apiUrl, page, limit }).then(
          (r) => (JSON.parse(r) as PointPage | null) ?? emptyPage(page, limit),
          (e) => (console.error("[listUserZtTransaction] error:", e), emptyPage(page, limit)),
        )
      : client.action<PointPage | null>("zt.listUserZtTransactions", { sessionToken: token, page, limit }).then((r) => (r && Array.isArray(r.data) ? r : emptyPage(page, limit)), () => emptyPage(page, limit))
    ).then(done, () => done(emptyPage(page, limit)));
  }, [token, page, limit, client]);
  return { balance, txs };
}

export function PointsPage() {
  const [sp] = useSearchParams();
  const page = positiveInt(sp.get("page"), 1);
  const limit = positiveInt(sp.get("limit"), 20);
  const { balance, txs } = usePoints(page, limit);
  const [tip, setTip] = useState(false);
  return (
    <div className="col" data-testid="points-page">
      <h1>My <em>Ormix Points</em></h1>
      <p>Check your Ormix Points balance and review your transaction history.</p>
      <p className="muted">Ormix Points are the platform's in-app currency. For now they are earned through reward activities; up to 200,000 points can be accumulated.</p>
      {!balance.loading && balance.value != null && (
        <div className="card col">
          <span className="row">Available Ormix Point <button className="ghost" aria-label="About points" onClick={() => setTip(!tip)}>ⓘ</button></span>
          {tip && <small className="muted">Points are credited after reward activities are confirmed.</small>}
          <strong data-testid="points-balance">{balance.value.toLocaleString()} P</strong>
        </div>
      )}
      {!txs ? (
        <p>Loading ...</p>
      ) : (
        <>
          <p>Total {txs.total} transactions found.</p>
          <table>
            <thead><tr><th>Transaction Date</th><th>Service Name</th><th>Transaction Details</th><th>Points</th><th>Type</th></tr></thead>
            <tbody>
              {txs.data.length === 0 ? (
                <tr><td colSpan={5}>No Transactions found</td></tr>
              ) : (
                txs.data.map((t) => (
                  <tr key={t.id}>
                    <td>{new Date(t.createdAt).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" })}</td>
                    <td>{t.serviceName}</td>
                    <td>{t.description}</td>
                    <td>{pointsAmount(t.type, t.amount)}</td>
                    <td>{t.type}</td>
                  </tr>
                ))
              )}
            </tbody>
          </table>
        </>
      )}
    </div>
  );
}

// ---- purchases ----
interface PurchaseRow { orderId: string; purchasedAt: number; gameName: string; thumbnailUrl?: string; pricePaid: number; platforms?: Platforms; platform: "windows" | "macos" | null; refundStatus?: string }
const REFUND_BADGE: Record<string, string> = { pending: "Refund pending", approved: "Refund approved", completed: "Refunded" };
const usd = (c: number) => `$${(c / 100).toFixed(2)}`;

export function PurchasesPage() {
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const open = useModalStore((s) => s.open);
  const { results, status, loadMore } = usePaginatedQuery<PurchaseRow>("purchases.listMyPurchases", signedIn ? {} : "skip", 20);
  return (
    <div className="col" data-testid="purchases-page">
      <h1>My <em>Purchases</em></h1>
      <p className="muted">Your account payment details, transactions and earned Rewards. Any other real-money purchases associated with this purchase will be refunded.</p>
      <table>
        <thead><tr><th>Date</th><th>Game</th><th>Price</th><th>Platforms</th></tr></thead>
        <tbody>
          {status === "LoadingFirstPage"
            ? Array.from({ length: 6 }, (_, i) => <tr key={i}><td colSpan={4}><div className="skeleton" style={{ height: 28 }} /></td></tr>)
            : results.length === 0
              ? <tr><td colSpan={4}>No purchases yet.</td></tr>
              : results.map((r) => {
                  const pl: Platforms = { windows: r.platform ? r.platform === "windows" : !!r.platforms?.windows, macos: r.platform ? r.platform === "macos" : !!r.platforms?.macos, android: r.platforms?.android, ios: r.platforms?.ios };
                  return (
                    <tr key={r.orderId}>
                      <td>{formatLastPlayed(r.purchasedAt)}</td>
                      <td>
                        <button className="ghost row" onClick={() => open("TransactionDetail", { purchaseId: r.orderId })}>
                          <img src={assetUrl(r.thumbnailUrl)} width={40} className="cover" style={{ width: 40 }} alt="" />
                          <span className="col" style={{ gap: 0, alignItems: "flex-start" }}>
                            <strong>{r.gameName}</strong>
                            {r.refundStatus && REFUND_BADGE[r.refundStatus] && <span className="badge">{REFUND_BADGE[r.refundStatus]}</span>}
                            <small className="muted">ORDER ID : {r.orderId}</small>
                          </span>
                        </button>
                      </td>
                      <td>{usd(r.pricePaid)}</td>
                      <td><PlatformIcons platforms={pl} /></td>
                    </tr>
                  );
                })}
        </tbody>
      </table>
      {status === "CanLoadMore" && <button onClick={() => loadMore(20)}>Load more</button>}
      {status === "LoadingMore" && <p>Loading…</p>}
    </div>
  );
}

interface PurchaseDetail {
  gameName: string; orderId: string; thumbnailUrl?: string; purchasedAt: number; platform: string | null; pricePaid: number; playtimeSeconds: number;
  payment?: { method: string; status: string; txHash?: string; gatewayReceiptUrl?: string };
  eligible: boolean; ineligibleReason?: string; existingRequest?: { status: string; adminNote?: string };
}
export const REFUND_REASONS: [string, string][] = [["accidental_purchase", "Accidental purchase"], ["technical_issues", "Doesn't work / technical issues"], ["not_as_expected", "Not what I expected"], ["found_better_price", "Found a better price"], ["other", "Other"]];
const METHOD_LABEL: Record<string, string> = { ormix: "ORMIX", card: "Card", payco: "Payco", kakao: "KakaoPay", alipay: "Alipay", wechat: "WeChat Pay" };
const REQUEST_STATUS: Record<string, string> = { pending: "Refund requested — pending review", approved: "Refund approved — processing", rejected: "Refund request rejected", completed: "Refund completed" };
const INELIGIBLE: Record<string, string> = {
  consumable: "This item is not eligible for a refund.",
  too_much_playtime: "This purchase isn't eligible for a refund because it's been played for more than 2 hours.",
  already_requested: "A refund request already exists for this purchase.",
};

export function TransactionDetailDialog({ params }: { params: ModalParams }) {
  const client = useBackend();
  const close = useModalStore((s) => s.close);
  const d = useQuery<PurchaseDetail | null>("refunds.getPurchaseDetail", { purchaseId: params.purchaseId });
  const [step, setStep] = useState<"idle" | "reason" | "confirm" | "submitting" | "submitted">("idle");
  const [reason, setReason] = useState("accidental_purchase");
  const [detail, setDetail] = useState("");
  const [err, setErr] = useState<string | null>(null);
  if (!d) return null;
  const submit = async () => {
    setStep("submitting");
    setErr(null);
    try {
      await client.mutation("refunds.requestRefund", { purchaseId: params.purchaseId, reason, ...(reason === "other" ? { reasonDetail: detail.trim() } : {}) });
      setStep("submitted");
    } catch (e) {
      setErr((e as Error).message || "Failed to submit refund request.");
      setStep("confirm");
    }
  };
  const request = step === "submitted" ? { status: "pending" } : d.existingRequest;
  return (
    <Modal label="Purchase detail" locked={step === "submitting"}>
      <div className="row">
        <img className="cover" style={{ width: 64 }} src={assetUrl(d.thumbnailUrl)} alt="" />
        <div className="col" style={{ gap: 0 }}><strong>{d.gameName}</strong><small className="muted">Order ID: {d.orderId}</small></div>
      </div>
      <table>
        <tbody>
          <tr><td>Purchased</td><td>{new Date(d.purchasedAt).toLocaleString()}</td></tr>
          <tr><td>Platform</td><td>{d.platform === "windows" ? "Windows" : d.platform === "macos" ? "macOS" : "All platforms"}</td></tr>
          <tr><td>Price paid</td><td>{usd(d.pricePaid)}</td></tr>
          <tr><td>Playtime</td><td>{formatPlayTime(d.playtimeSeconds)}</td></tr>
          {d.payment && (
            <>
              <tr><td>Payment method</td><td>{METHOD_LABEL[d.payment.method] ?? d.payment.method}</td></tr>
              <tr><td>Payment status</td><td>{d.payment.status}</td></tr>
              <tr>
                <td>Receipt</td>
                <td>
                  {d.payment.txHash ? (
                    <a href={`${config.blockExplorerUrl}/tx/${d.payment.txHash}`} target="_blank" rel="noopener noreferrer">{shortAddress(d.payment.txHash)}</a>
                  ) : d.payment.gatewayReceiptUrl ? (
                    <a href={d.payment.gatewayReceiptUrl} target="_blank" rel="noopener noreferrer">View receipt</a>
                  ) : "—"}
                </td>
              </tr>
            </>
          )}
        </tbody>
      </table>
      {d.ineligibleReason === "free_purchase" ? null : request ? (
        <div className="col">
          <span className="badge">{REQUEST_STATUS[request.status] ?? request.status}</span>
          {request.status === "rejected" && "adminNote" in request && request.adminNote && <p>Reason: {request.adminNote}</p>}
          {step === "submitted" && (
            <div className="col">
              <strong>Refund requested</strong>
              <p>We'll review your request and follow up by email.</p>
              <button className="primary" onClick={close}>Done</button>
            </div>
          )}
        </div>
      ) : d.eligible ? (
        step === "idle" ? (
          <button onClick={() => setStep("reason")}>Request a Refund</button>
        ) : step === "reason" ? (
          <div className="col">
            <label className="col">Why are you requesting a refund?
              <select aria-label="Refund reason" value={reason} onChange={(e) => setReason(e.target.value)}>
                {REFUND_REASONS.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
              </select>
            </label>
            {reason === "other" && <textarea rows={3} placeholder="Tell us more…" value={detail} onChange={(e) => setDetail(e.target.value)} />}
            <div className="row">
              <button onClick={() => setStep("idle")}>Cancel</button>
              <button className="primary" disabled={reason === "other" && !detail.trim()} onClick={() => setStep("confirm")}>Continue</button>
            </div>
          </div>
        ) : step === "confirm" ? (
          <div className="col">
            <p>This will submit a refund request for this purchase. This cannot be undone once submitted. Continue?</p>
            {err && <p className="error">{err}</p>}
            <div className="row">
              <button onClick={() => setStep("reason")}>Back</button>
              <button className="primary" onClick={() => void submit()}>Confirm Refund Request</button>
            </div>
          </div>
        ) : (
          <Spinner />
        )
      ) : (
        <p className="muted">{INELIGIBLE[d.ineligibleReason ?? ""] ?? "This purchase is no longer eligible for a refund — the 14-day refund window has closed."}</p>
      )}
    </Modal>
  );
}

// ---- wishlist and cart ----
interface WishGame { _id: string; slug: string; title: string; thumbnailUrl?: string; price: number; genres?: string[]; platforms?: Platforms }

function RemoveWish({ gameId }: { gameId: string }) {
  const client = useBackend();
  const [busy, setBusy] = useState(false);
  return (
    <button disabled={busy} onClick={() => (setBusy(true), client.mutation("wishlists.removeFromWishlist", { gameId }).finally(() => setBusy(false)))}>
      {busy ? "Removing…" : "Remove"}
    </button>
  );
}

const PLATFORM_NAMES: [keyof Platforms, string][] = [["windows", "Windows"], ["macos", "macOS"], ["android", "Android"], ["ios", "iOS"]];

export function WishlistPage() {
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const [sp, setSp] = useSearchParams();
  const list = sp.get("view") === "list";
  const games = useQuery<WishGame[]>("wishlists.listMyWishlist", signedIn ? {} : "skip");
  const setView = (l: boolean) => setSp((p) => { const n = new URLSearchParams(p); if (l) n.set("view", "list"); else n.delete("view"); return n; });
  const price = (g: WishGame) => (g.price === 0 ? "Free" : usd(g.price));
  return (
    <div className="col" data-testid="wishlist-page">
      <h1>My <em>Wishlist</em></h1>
      <div className="row">
        <span>{games?.length ?? 0} {games?.length === 1 ? "game" : "games"}</span>
        <button aria-label="Grid view" aria-pressed={!list} onClick={() => setView(false)}>▦</button>
        <button aria-label="List view" aria-pressed={list} onClick={() => setView(true)}>☰</button>
      </div>
      {games === undefined ? (
        <div className="grid">{Array.from({ length: 8 }, (_, i) => <div key={i} className="skeleton cover" />)}</div>
      ) : games.length === 0 ? (
        <p className="muted">Your wishlist is empty. Browse the store to add games.</p>
      ) : list ? (
        <table>
          <thead><tr><th>Game</th><th>Platforms</th><th>Price</th><th /></tr></thead>
          <tbody>
            {games.map((g) => {
              const pls = PLATFORM_NAMES.filter(([k]) => g.platforms?.[k]).map(([, l]) => l);
              return (
                <tr key={g._id}>
                  <td><Link to={`/games/${g.slug}`} className="row"><img src={assetUrl(g.thumbnailUrl)} width={40} className="cover" style={{ width: 40 }} alt="" /><span className="col" style={{ gap: 0 }}><strong>{g.title}</strong><small className="muted">{(g.genres ?? []).slice(0, 3).join(" · ")}</small></span></Link></td>
                  <td>{pls.length ? pls.join(" · ") : "—"}</td>
                  <td>{price(g)}</td>
                  <td className="row"><RemoveWish gameId={g._id} /><MoreMenu slug={g.slug} /></td>
                </tr>
              );
            })}
          </tbody>
        </table>
      ) : (
        <div className="grid">
          {games.map((g) => (
            <div key={g._id} className="card col">
              <Link to={`/games/${g.slug}`} className="col"><img className="cover" src={assetUrl(g.thumbnailUrl)} alt="" /><strong>{g.title}</strong><span>{price(g)}</span></Link>
              <div className="row"><RemoveWish gameId={g._id} /><MoreMenu slug={g.slug} /></div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

export const CartPage = () => <div data-testid="cart-page" />;
export const EmptyPage = () => <div />;
