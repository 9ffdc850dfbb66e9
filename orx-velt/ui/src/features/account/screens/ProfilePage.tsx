// The user's profile: account details, the wallet, and password and security.
import { useAuthStore } from "../../auth/store";
import { shortAddress } from "../../../shared/lib/format";
import { useModalStore } from "../../../shared/stores/modal";
import { CopyButton } from "../../../shared/components/ui";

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
