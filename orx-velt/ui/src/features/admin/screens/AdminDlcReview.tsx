// The review of one add-on: its details, approve or reject.
import { Link, useNavigate, useParams } from "react-router-dom";
import { useBackend, useQuery } from "../../../shared/backend/react";
import { AdminDlc, Builds, Decision } from "../components/common";

export function AdminDlcReview() {
  const { dlcId = "" } = useParams();
  const client = useBackend();
  const nav = useNavigate();
  const d = useQuery("dlc.adminGetDlc", { dlcId }, AdminDlc);
  if (d === undefined) return <p>Loading…</p>;
  if (!d) return <p>Add-on not found.</p>;
  return (
    <div className="col">
      <Link to="/dashboard/dlc">← Add-on queue</Link>
      <h1>{d.title}</h1>
      {d.status !== "pending_review" && <p className="muted">This add-on is {d.status}, not pending review.</p>}
      <h2>Overview</h2>
      <p style={{ whiteSpace: "pre-wrap" }}>{d.shortDescription}</p>
      <p style={{ whiteSpace: "pre-wrap" }}>{d.description}</p>
      <h2>Download</h2>
      {d.builds.length ? <Builds builds={d.builds} /> : <p>No build — this add-on is a content unlock the base game checks for (key: {d.key}).</p>}
      <Decision pending={d.status === "pending_review"} approve={() => client.mutation("dlc.approveDlc", { dlcId })} reject={(reason) => client.mutation("dlc.rejectDlc", { dlcId, reason })} onDone={() => nav("/dashboard/dlc")} />
    </div>
  );
}
