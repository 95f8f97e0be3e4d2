CREATE TABLE alerts (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  system uuid REFERENCES systems (id) ON DELETE CASCADE,
  "user" uuid REFERENCES users (id) ON DELETE CASCADE,
  severity int NOT NULL,
  message text NOT NULL,
  error text,
  created_at timestamp NOT NULL DEFAULT now_utc(),
  updated_at timestamp NOT NULL DEFAULT now_utc()
);

CREATE TABLE alert_views (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  seen_by uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  alert uuid NOT NULL REFERENCES alerts (id) ON DELETE CASCADE,
  seen_at timestamp NOT NULL DEFAULT now_utc(),
  created_at timestamp NOT NULL DEFAULT now_utc(),
  updated_at timestamp NOT NULL DEFAULT now_utc(),
  UNIQUE (seen_by, alert)
);
