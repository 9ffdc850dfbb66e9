// The request to become a developer: organization name and country.
import { useState } from "react";
import { useBackend, useQuery } from "../../../shared/backend/react";
import { oneOf, record } from "../../../shared/backend/answers";
import { failureText } from "../../../shared/backend/client";
import { useAuthStore } from "../../auth/store";
import { useModalStore } from "../../../shared/stores/modal";
import { ErrorText, Modal, Spinner } from "../../../shared/components/ui";
import { COUNTRIES } from "../countries";

/** The user's request to become a developer. */
const DeveloperRequest = record<{ status: "pending" | "approved" | "denied" }>({ status: oneOf("pending", "approved", "denied") });

export function DeveloperRequestDialog() {
  const client = useBackend();
  const close = useModalStore((s) => s.close);
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const req = useQuery("developers.getMyDeveloperRequest", signedIn ? {} : "skip", DeveloperRequest);
  const [org, setOrg] = useState("");
  const [country, setCountry] = useState("");
  const [errs, setErrs] = useState<{ org?: string; country?: string }>({});
  const [fail, setFail] = useState<string | null>(null);
  const [sent, setSent] = useState(false);
  const [busy, setBusy] = useState(false);
  if (!signedIn) return <Modal label="Sign in required"><h2>Sign in required</h2><p>Please sign in to request developer access.</p></Modal>;
  if (req === undefined) return <Modal label="Developer request"><Spinner /></Modal>;
  if (req?.status === "approved")
    return <Modal label="You're a developer"><h2>You're a developer</h2><p>Your developer access is active. You can now publish and manage games.</p><button className="primary" onClick={close}>Done</button></Modal>;
  if (req?.status === "pending" || sent)
    return <Modal label="Request submitted"><h2>Request submitted</h2><p>Thanks! Your request is under review. We'll email you once it's approved — or if we need more documents.</p><button className="primary" onClick={close}>Got it</button></Modal>;
  const submit = async () => {
    const e = { org: org.trim() ? undefined : "Organization name is required", country: country ? undefined : "Please select your country" };
    setErrs(e);
    if (e.org || e.country) return;
    setBusy(true);
    setFail(null);
    try {
      await client.mutation("developers.requestDeveloper", { organizationName: org.trim(), country });
      setSent(true);
    } catch (x) {
      setFail(failureText(x, "Something went wrong. Please try again."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal label="Become a developer">
      <h2>Become a developer</h2>
      {req?.status === "denied" && <p className="error">Your previous request needs more information. Please review your details and resubmit.</p>}
      <label className="col">Organization name<input aria-label="Organization name" value={org} onChange={(e) => setOrg(e.target.value)} />{errs.org && <ErrorText as="small">{errs.org}</ErrorText>}</label>
      <label className="col">Country
        <select aria-label="Country" value={country} onChange={(e) => setCountry(e.target.value)}>
          <option value="">Select a country</option>
          {COUNTRIES.map((c) => <option key={c} value={c}>{c}</option>)}
        </select>
        {errs.country && <ErrorText as="small">{errs.country}</ErrorText>}
      </label>
      {fail && <ErrorText as="div" box>{fail}</ErrorText>}
      <div className="row"><button onClick={close}>Cancel</button><button className="primary" disabled={busy} onClick={() => void submit()}>Submit</button></div>
    </Modal>
  );
}
