// The Privacy, Terms and Contact dialogs: the deployment's legal pages in a
// frame.
import { config } from "../../../shared/config";
import { Modal } from "../../../shared/components/ui";

const Frame = ({ title, path }: { title: string; path: string }) => (
  <Modal label={title}>
    <iframe title={title} src={`${config.authSiteUrl}${path}`} style={{ width: "100%", height: "70vh", border: 0 }} />
  </Modal>
);

export const PrivacyDialog = () => <Frame title="Privacy Policy" path="/en/privacy" />;

export const TermsDialog = () => <Frame title="Terms of Service" path="/en/term" />;

export const ContactDialog = () => <Modal label="Contact">contact</Modal>;
