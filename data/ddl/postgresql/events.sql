-- Event store of qxlsd, PostgreSQL form: the notifications.

CREATE TABLE IF NOT EXISTS aws_events (
    AweId bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    AweDescription text,
    AweTitle text,
    AweMessage text,
    AweSeverity bigint,
    AweCreateDate timestamp(0) without time zone
);
