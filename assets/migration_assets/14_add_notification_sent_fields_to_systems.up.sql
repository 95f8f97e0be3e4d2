ALTER TABLE systems ADD COLUMN failed_notification_sent_at timestamp;
ALTER TABLE systems ADD COLUMN failed_stop_notification_sent_at timestamp;
ALTER TABLE systems ADD COLUMN unknown_vm_status_notification_sent_at timestamp;
