// The developer requests, each with its approve and reject menu.
import { useBackend, useListQuery } from "../../../shared/backend/react";
import { MenuButton, Spinner } from "../../../shared/components/ui";
import { shortUs } from "../components/common";

interface DevRequest { _id: string; requesterNickname?: string; requesterEmail?: string; organizationName: string; country: string; status: string; _creationTime: number }

function DevRowMenu({ r }: { r: DevRequest }) {
  const client = useBackend();
  return (
    <MenuButton label="Request actions" content="⋯">
      <button role="menuitem" disabled={r.status === "approved"} onClick={() => void client.mutation("developers.approveDeveloper", { requestId: r._id })}>Approve</button>
      <button role="menuitem" disabled={r.status === "denied"} onClick={() => void client.mutation("developers.denyDeveloper", { requestId: r._id })}>Deny</button>
    </MenuButton>
  );
}

export function AdminDevelopers() {
  const list = useListQuery<DevRequest>("developers.listDevelopers", {});
  return (
    <div className="col">
      <h1>Developer requests</h1>
      <p className="muted">Review requests to become a developer. Approving grants the developer role; denying reverts it.</p>
      <table>
        <thead><tr><th>Requester</th><th>Organization</th><th>Country</th><th>Status</th><th>Requested</th><th>Actions</th></tr></thead>
        <tbody>{list === undefined ? <tr><td colSpan={6}><Spinner /></td></tr> : list.length === 0 ? <tr><td colSpan={6}>No developer requests yet.</td></tr> : list.map((r) => (
          <tr key={r._id}><td>{r.requesterNickname} <small className="muted">{r.requesterEmail}</small></td><td>{r.organizationName}</td><td>{r.country}</td><td>{r.status}</td><td>{shortUs(r._creationTime)}</td><td><DevRowMenu r={r} /></td></tr>
        ))}</tbody>
      </table>
    </div>
  );
}
