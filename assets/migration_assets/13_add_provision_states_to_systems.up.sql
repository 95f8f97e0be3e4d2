ALTER TABLE systems ADD COLUMN vm_status int DEFAULT 100;
ALTER TABLE systems ADD COLUMN product_status int DEFAULT 100;

-- Nothing is known yet about existing machines: unknown machine state, product unreachable.
UPDATE systems SET vm_status = -1000, product_status = 400;
