// The notification-settings and preferences dialogs (not offered yet).
import { Modal } from "../../../shared/components/ui";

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
