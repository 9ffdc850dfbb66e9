// The developer requests, each with its approve and reject menu.
import { useBackend, useListQuery, useRefusal } from "../../../shared/backend/react";
import { anything, id, opt, num, record, text, textOf } from "../../../shared/backend/answers";
import { ErrorText, MenuButton, Spinner } from "../../../shared/components/ui";
import { shortUs } from "../components/common";

/** A developer request, as `developers.listDevelopers` gives it: the requester is named by a text, or by a record of their nickname and e-mail address. */
interface DevRequest { _id: string; requester?: unknown; organizationName?: string; country?: string; status?: string; requestedAt?: number }
const DevRequest = record<DevRequest>({ _id: id, requester: anything, organizationName: opt(text), country: opt(text), status: opt(text), requestedAt: opt(num) });

function Requester({ who }: { who: unknown }) {
  if (typeof who !== "object" || who === null) return <>{textOf(who) ?? "—"}</>;
  const { nickname, email } = who as { nickname?: unknown; email?: unknown };
  return <>{textOf(nickname) ?? textOf(email) ?? "—"} {textOf(nickname) && textOf(email) && <small className="muted">{textOf(email)}</small>}</>;
}

/** The request's menu; a decision the backend refuses is told beside it. */
function DevRowMenu({ r }: { r: DevRequest }) {
  const client = useBackend();
  const refusal = useRefusal();
  const decide = (fn: string) => void refusal.run(r._id, () => client.mutation(fn, { requestId: r._id }), "Could not save the decision. Please try again.");
  const refused = refusal.failure(r._id);
  return (
    <>
      <MenuButton label="Request actions" content="⋯">
        <button role="menuitem" disabled={r.status === "approved"} onClick={() => decide("developers.approveDeveloper")}>Approve</button>
        <button role="menuitem" disabled={r.status === "denied"} onClick={() => decide("developers.denyDeveloper")}>Deny</button>
      </MenuButton>
      {refused && <ErrorText as="small">{refused}</ErrorText>}
    </>
  );
}

export function AdminDevelopers() {
  const list = useListQuery("developers.listDevelopers", {}, DevRequest);
  return (
    <div className="col">
      <h1>Developer requests</h1>
      <p className="muted">Review requests to become a developer. Approving grants the developer role; denying reverts it.</p>
      <table>
        <thead><tr><th>Requester</th><th>Organization</th><th>Country</th><th>Status</th><th>Requested</th><th>Actions</th></tr></thead>
        <tbody>{list === undefined ? <tr><td colSpan={6}><Spinner /></td></tr> : list.length === 0 ? <tr><td colSpan={6}>No developer requests yet.</td></tr> : list.map((r) => (
          <tr key={r._id}><td><Requester who={r.requester} /></td><td>{r.organizationName}</td><td>{r.country}</td><td>{r.status}</td><td>{shortUs(r.requestedAt)}</td><td><DevRowMenu r={r} /></td></tr>
        ))}</tbody>
      </table>
    </div>
  );
}
