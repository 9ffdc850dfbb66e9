// The contact page.
import { config } from "../../../shared/config";

export function ContactPage() {
  return (
    <div className="card col" data-testid="contact-page">
      <h1>Contact Us</h1>
      <p>We're working on a full contact form. In the meantime, reach out to us directly.</p>
      <a href={`mailto:${config.supportEmail}`}>{config.supportEmail}</a>
    </div>
  );
}
