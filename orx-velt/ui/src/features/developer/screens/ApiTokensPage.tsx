// The developer's API tokens: create, show once, revoke.
import { useState } from "react";
import { useBackend, useListQuery, useRefusal } from "../../../shared/backend/react";
import { CopyButton, ErrorText } from "../../../shared/components/ui";
import { shortUs } from "../components/common";
import { answerOf, id, num, opt, record, text } from "../../../shared/backend/answers";

interface ApiToken { _id: string; label?: string; _creationTime?: number; lastUsedAt?: number; revokedAt?: number }
const ApiToken = record<ApiToken>({ _id: id, label: opt(text), _creationTime: opt(num), lastUsedAt: opt(num), revokedAt: opt(num) });
/** What a new token's creation answers: the token, shown once. */
const NewToken = record<{ token: string }>({ token: text });

export function ApiTokensPage() {
  const client = useBackend();
  const tokens = useListQuery("apiTokens.listApiTokens", {}, ApiToken);
  const [label, setLabel] = useState("");
  const [fresh, setFresh] = useState<string | null>(null);
  // A refusal is told beside the action it answers (the form, or the token's row).
  const refusal = useRefusal();
  const create = () =>
    refusal.run("create", async () => {
      const r = answerOf(await client.mutation<unknown>("apiTokens.createApiToken", { label: label.trim() || "CLI token" }), "apiTokens.createApiToken", NewToken);
      if (!r) throw new Error("The service answered without a token");
      setFresh(r.token);
      setLabel("");
    }, "Could not create the token. Please try again.");
  const revoke = (tokenId: string) => refusal.run(tokenId, () => client.mutation("apiTokens.revokeApiToken", { tokenId }), "Could not revoke the token. Please try again.");
  return (
    <div className="col">
      <h2>API Tokens</h2>
      <p className="muted">The build tool uses these tokens to publish builds from your machine.</p>
      <div className="row">
        <input aria-label="New token label" placeholder="e.g. Build machine" value={label} onChange={(e) => (setLabel(e.target.value), refusal.clear("create"))} />
        <button className="primary" onClick={() => void create()}>Create token</button>
      </div>
      {refusal.failure("create") && <ErrorText>{refusal.failure("create")}</ErrorText>}
      {fresh && (
        <div className="card col">
          <code data-testid="new-token">{fresh}</code>
          <small>Copy this token now — it won't be shown again.</small>
          <div className="row"><CopyButton text={fresh} /><button onClick={() => setFresh(null)}>Done</button></div>
        </div>
      )}
      {tokens === undefined ? <p>Loading…</p> : tokens.length === 0 ? <p className="muted">No tokens yet.</p> : (
        <table><tbody>{tokens.map((t) => (
          <tr key={t._id}>
            <td><strong>{t.label}</strong><br /><small className="muted">{[`Created ${shortUs(t._creationTime)}`, t.lastUsedAt && `Last used ${shortUs(t.lastUsedAt)}`, t.revokedAt && `Revoked ${shortUs(t.revokedAt)}`].filter(Boolean).join(" · ")}</small></td>
            <td>
              {!t.revokedAt && <button onClick={() => void revoke(t._id)}>Revoke</button>}
              {refusal.failure(t._id) && <ErrorText as="small">{refusal.failure(t._id)}</ErrorText>}
            </td>
          </tr>
        ))}</tbody></table>
      )}
    </div>
  );
}
