ALTER TABLE systems DROP COLUMN IF EXISTS unknown_vm_status_notification_sent_at;
ALTER TABLE systems DROP COLUMN IF EXISTS failed_stop_notification_sent_at;
ALTER TABLE systems DROP COLUMN IF EXISTS failed_notification_sent_at;
