// The sign-in dialog (sign in, sign up, email code, password reset and
// change, social providers) and the sign-in-required prompt.
import { useEffect, useRef, useState } from "react";
import { useForm } from "react-hook-form";
import { zodResolver } from "@hookform/resolvers/zod";
import { z } from "zod";
import { AnimatePresence, motion } from "motion/react";
import { useBackend } from "../../../shared/backend/react";
import { failureText } from "../../../shared/backend/client";
import { authFlows, type AuthError } from "../api";
import { completeSignIn, socialSignIn } from "../session";
import { useAuthStore } from "../store";
import { useModalStore, type ModalParams } from "../../../shared/stores/modal";
import { ErrorText, Modal } from "../../../shared/components/ui";
import { config, NO_SERVICE } from "../../../shared/config";
import { SettingsHint } from "../../../shared/components/service";

type View = "signin" | "signup" | "verify" | "forgot" | "change";
const email = z.string().email("Invalid email address");
const password = z.string().min(8, "Password must be at least 8 characters");

function Field({ label, type = "text", reg, error }: { label: string; type?: string; reg: object; error?: string }) {
  return (
    <label className="col" style={{ gap: ".2rem" }}>
      <span>{label}</span>
      <input aria-label={label} type={type} {...reg} />
      {error && <ErrorText as="small">{error}</ErrorText>}
    </label>
  );
}

function CodeInput({ value, onChange, onComplete }: { value: string; onChange(v: string): void; onComplete?(v: string): void }) {
  return (
    <input
      aria-label="Verification code"
      inputMode="numeric"
      autoComplete="one-time-code"
      value={value}
      style={{ letterSpacing: "1rem", textAlign: "center", fontSize: "1.4rem" }}
      onChange={(e) => {
        const v = e.target.value.replace(/\D/g, "").slice(0, 6);
        onChange(v);
        if (v.length === 6) onComplete?.(v);
      }}
    />
  );
}

function Providers() {
  const [err, setErr] = useState<string | null>(null);
  const go = (p: "google" | "apple", name: string) => {
    setErr(null);
    socialSignIn(p).catch((e) => setErr((e as Error).message || `Failed to sign in with ${name}`));
  };
  return (
    <div className="col">
      <div className="row">
        <button type="button" onClick={() => go("google", "Google")}>Google</button>
        <button type="button" onClick={() => go("apple", "Apple")}>Apple</button>
      </div>
      {err && <ErrorText as="small">{err}</ErrorText>}
      <div className="muted" style={{ textAlign: "center" }}>or</div>
    </div>
  );
}

function SignIn({ go, initialEmail }: { go(v: View, email?: string): void; initialEmail: string }) {
  const [fail, setFail] = useState<string | null>(null);
  const f = useForm<{ email: string; password: string }>({ resolver: zodResolver(z.object({ email, password })), defaultValues: { email: initialEmail, password: "" } });
  const submit = f.handleSubmit(async (v) => {
    setFail(null);
    try {
      const r = await authFlows.signIn(v.email, v.password);
      if (!r.token) throw new Error("No session token received");
      completeSignIn(r.token);
      useModalStore.getState().close();
    } catch (e) {
      if ((e as AuthError).code === "EMAIL_NOT_VERIFIED") {
        await authFlows.requestEmailVerification(v.email).catch(() => {});
        go("verify", v.email);
        return;
      }
      setFail((e as Error).message || "Sign-in failed");
    }
  });
  return (
    <form className="col" onSubmit={submit}>
      <h2>Welcome back</h2>
      <p className="muted">Sign in to your account</p>
      {!config.authBase && <ErrorText as="div" box testId="no-auth-service">{NO_SERVICE}. <SettingsHint /></ErrorText>}
      {fail && <ErrorText as="div" box>{fail}</ErrorText>}
      <Providers />
      <Field label="Email address" reg={f.register("email")} error={f.formState.errors.email?.message} />
      <Field label="Password" type="password" reg={f.register("password")} error={f.formState.errors.password?.message} />
      <button type="button" className="ghost" onClick={() => go("forgot", f.getValues("email"))}>Forgot password?</button>
      <button className="primary" type="submit" disabled={f.formState.isSubmitting}>Sign in</button>
      <button type="button" className="ghost" onClick={() => go("signup", f.getValues("email"))}>Sign up</button>
    </form>
  );
}

function SignUp({ go, initialEmail }: { go(v: View, email?: string): void; initialEmail: string }) {
  const [fail, setFail] = useState<string | null>(null);
  const [unverified, setUnverified] = useState(false);
  const schema = z
    .object({ name: z.string().min(2, "Name must be at least 2 characters"), email, password, confirm: z.string() })
    .refine((v) => v.password === v.confirm, { message: "Passwords don't match", path: ["confirm"] });
  const f = useForm<z.infer<typeof schema>>({ resolver: zodResolver(schema), defaultValues: { name: "", email: initialEmail, password: "", confirm: "" } });
  const submit = f.handleSubmit(async (v) => {
    setFail(null);
    try {
      await authFlows.signUp(v.email, v.password, v.name);
      go("verify", v.email);
    } catch (e) {
      setUnverified((e as AuthError).code === "USER_ALREADY_EXISTS_EMAIL_NOT_VERIFIED");
      setFail((e as Error).message || "Sign-up failed");
    }
  });
  return (
    <form className="col" onSubmit={submit}>
      <h2>Create account</h2>
      <p className="muted">Join and start creating</p>
      {fail && <ErrorText as="div" box>{fail}</ErrorText>}
      {unverified && (
        <button type="button" className="ghost" onClick={async () => (await authFlows.requestEmailVerification(f.getValues("email")).catch(() => {}), go("verify", f.getValues("email")))}>
          Verify your email — resend code
        </button>
      )}
      <Providers />
      <Field label="Full name" reg={f.register("name")} error={f.formState.errors.name?.message} />
      <Field label="Email address" reg={f.register("email")} error={f.formState.errors.email?.message} />
      <Field label="Password" type="password" reg={f.register("password")} error={f.formState.errors.password?.message} />
      <Field label="Confirm password" type="password" reg={f.register("confirm")} error={f.formState.errors.confirm?.message} />
      <button className="primary" type="submit">Create account</button>
      <button type="button" className="ghost" onClick={() => go("signin", f.getValues("email"))}>Sign in</button>
    </form>
  );
}

function Verify({ go, mail }: { go(v: View, email?: string): void; mail: string }) {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState<string | null>(null);
  const verify = async (c = code) => {
    if (c.length !== 6 || busy) return;
    setBusy(true);
    setErr(null);
    try {
      const r = await authFlows.verifyEmail(mail, c);
      if (r.token) {
        completeSignIn(r.token);
        useModalStore.getState().close();
      } else go("signin", mail);
    } catch (e) {
      setErr((e as Error).message || "Invalid or expired code");
      setCode("");
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="col">
      <h2>Check your email</h2>
      <p>We sent a 6-digit code to {mail}</p>
      <CodeInput value={code} onChange={setCode} onComplete={(c) => void verify(c)} />
      {err && <ErrorText as="small">{err}</ErrorText>}
      <button className="primary" disabled={code.length !== 6 || busy} onClick={() => void verify()}>Verify email</button>
      <span className="muted">
        Didn't receive it?{" "}
        <button className="ghost" onClick={() => authFlows.requestEmailVerification(mail).then(() => setCode(""), (e) => setErr((e as Error).message || "Failed to resend code"))}>Resend code</button>
      </span>
      <button className="ghost" onClick={() => go("signin", mail)}>← Back to sign in</button>
    </div>
  );
}

function Forgot({ go, initialEmail }: { go(v: View, email?: string): void; initialEmail: string }) {
  const client = useBackend();
  const [step, setStep] = useState<0 | 1 | 2>(0);
  const [mail, setMail] = useState(initialEmail);
  const [code, setCode] = useState("");
  const [token, setToken] = useState("");
  const [err, setErr] = useState<string | null>(null);
  const schema = z.object({ password, confirm: z.string() }).refine((v) => v.password === v.confirm, { message: "Passwords don't match", path: ["confirm"] });
  const f = useForm<z.infer<typeof schema>>({ resolver: zodResolver(schema), defaultValues: { password: "", confirm: "" } });
  const back = <button type="button" className="ghost" onClick={() => go("signin", mail)}>← Back to sign in</button>;
  const dots = (
    <div className="row" aria-hidden>
      {[0, 1, 2].map((i) => <span key={i} className="dot" style={{ opacity: i === step ? 1 : 0.3 }} />)}
    </div>
  );
  if (step === 0)
    return (
      <div className="col">
        {dots}
        <h2>Forgot password?</h2>
        <p>Enter your email and we'll send a 6-digit reset code.</p>
        <input aria-label="Email address" value={mail} onChange={(e) => setMail(e.target.value)} />
        <button className="primary" onClick={async () => (await authFlows.requestPasswordReset(mail).catch(() => {}), setStep(1))}>Send reset code</button>
        {back}
      </div>
    );
  if (step === 1)
    return (
      <div className="col">
        {dots}
        <h2>Check your email</h2>
        <p>We sent a code to {mail}</p>
        <CodeInput value={code} onChange={setCode} />
        {err && <ErrorText as="small">{err}</ErrorText>}
        <button
          className="primary"
          disabled={code.length !== 6}
          onClick={() =>
            client.mutation<{ token: string }>("passwordResets.verifyAndGetToken", { email: mail, otp: code }).then(
              (r) => (setToken(r.token), setErr(null), setStep(2)),
              (e) => (setErr(failureText(e, "Invalid or expired code")), setCode("")),
            )
          }
        >
          Verify code
        </button>
        <button className="ghost" onClick={() => void authFlows.requestPasswordReset(mail).catch(() => {})}>Resend code</button>
        {back}
      </div>
    );
  return (
    <form
      className="col"
      onSubmit={f.handleSubmit(async (v) => {
        try {
          await authFlows.resetPassword(token, v.password);
          go("signin", mail);
        } catch (e) {
          setErr((e as Error).message || "Failed to reset password");
        }
      })}
    >
      {dots}
      <h2>Set new password</h2>
      <p>Choose a strong password for your account.</p>
      {err && <ErrorText as="div" box>{err}</ErrorText>}
      <Field label="New password" type="password" reg={f.register("password")} error={f.formState.errors.password?.message} />
      <Field label="Confirm password" type="password" reg={f.register("confirm")} error={f.formState.errors.confirm?.message} />
      <button className="primary" type="submit">Reset password</button>
      {back}
    </form>
  );
}

function Change() {
  const [done, setDone] = useState(false);
  const [fail, setFail] = useState<string | null>(null);
  const schema = z
    .object({ current: z.string().min(1, "Enter your current password"), password, confirm: z.string() })
    .refine((v) => v.password === v.confirm, { message: "Passwords don't match", path: ["confirm"] })
    .refine((v) => v.password !== v.current, { message: "New password must differ from the current one", path: ["password"] });
  const f = useForm<z.infer<typeof schema>>({ resolver: zodResolver(schema), defaultValues: { current: "", password: "", confirm: "" } });
  if (done)
    return (
      <div className="col">
        <h2>Password changed</h2>
        <p>Your password has been updated and other sessions were signed out.</p>
        <button className="primary" onClick={() => useModalStore.getState().close()}>Done</button>
      </div>
    );
  return (
    <form
      className="col"
      onSubmit={f.handleSubmit(async (v) => {
        try {
          await authFlows.changePassword(v.current, v.password, useAuthStore.getState().sessionToken);
          setDone(true);
        } catch (e) {
          setFail((e as Error).message || "Password change failed");
        }
      })}
    >
      <h2>Change password</h2>
      <p>Enter your current password and choose a new one.</p>
      {fail && <ErrorText as="div" box>{fail}</ErrorText>}
      <Field label="Current password" type="password" reg={f.register("current")} error={f.formState.errors.current?.message} />
      <Field label="New password" type="password" reg={f.register("password")} error={f.formState.errors.password?.message} />
      <Field label="Confirm password" type="password" reg={f.register("confirm")} error={f.formState.errors.confirm?.message} />
      <button className="primary" type="submit">Change password</button>
    </form>
  );
}

export function AuthDialog({ params }: { params: ModalParams }) {
  const [view, setView] = useState<View>((params.view as View) ?? "signin");
  const [mail, setMail] = useState("");
  const opened = useRef(params);
  useEffect(() => {
    if (opened.current !== params) {
      opened.current = params;
      setView((params.view as View) ?? "signin");
      setMail("");
    }
  }, [params]);
  const go = (v: View, e?: string) => {
    if (e !== undefined) setMail(e);
    setView(v);
  };
  return (
    <Modal label="Sign in" initialFocus="input">
      <AnimatePresence mode="wait">
        <motion.div key={view} initial={{ x: 24, opacity: 0 }} animate={{ x: 0, opacity: 1 }} exit={{ x: -24, opacity: 0 }} transition={{ duration: 0.15 }}>
          {view === "signin" && <SignIn go={go} initialEmail={mail} />}
          {view === "signup" && <SignUp go={go} initialEmail={mail} />}
          {view === "verify" && <Verify go={go} mail={mail} />}
          {view === "forgot" && <Forgot go={go} initialEmail={mail} />}
          {view === "change" && <Change />}
        </motion.div>
      </AnimatePresence>
    </Modal>
  );
}

export function LoginRequiredDialog({ params }: { params: ModalParams }) {
  const { close, open } = useModalStore();
  return (
    <Modal label="Sign in required">
      <h2>Sign in required</h2>
      <p>{params.message || "Sign in to your Ormix account to continue."}</p>
      <div className="row">
        <button onClick={close}>Cancel</button>
        <button className="primary" onClick={() => (close(), open("Auth", { view: "signin" }))}>Sign In</button>
      </div>
    </Modal>
  );
}
