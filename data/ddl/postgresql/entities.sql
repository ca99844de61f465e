-- Entity database of qxlsd, PostgreSQL form. Run once on a new database (configuration key
-- "schemedb" of the section "database"). Every statement may run again without harm.
-- Flags are booleans; time stamps are local times to the second; uuids are uuid values.

CREATE TABLE IF NOT EXISTS config (
    CfgID bigint PRIMARY KEY,
    CfgDbVersion text NOT NULL,
    CfgAppVersion text
);

CREATE TABLE IF NOT EXISTS auth (
    AuthID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    AuthKKPId bytea,
    AuthKKP bytea,
    AuthKParam bytea,
    AuthPublicKey bytea,
    AuthSymmKey bytea,
    AuthCreateDate timestamp(0) without time zone,
    AuthChangeDate timestamp(0) without time zone
);
CREATE INDEX IF NOT EXISTS auth_kkpid ON auth (AuthKKPId);

CREATE TABLE IF NOT EXISTS aws (
    AwID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    AuthID bigint,
    AwName text,
    AwLiveStatus bigint,
    AwRecType bigint,
    AwIP text,
    AwBlocked boolean NOT NULL DEFAULT FALSE,
    AwIsDelete boolean NOT NULL DEFAULT FALSE,
    AwDiagStatus text,
    AwDiagListing text,
    AwDescription text,
    AwAfs boolean NOT NULL DEFAULT FALSE,
    AwCreateDate timestamp(0) without time zone,
    AwChangeDate timestamp(0) without time zone
);
CREATE INDEX IF NOT EXISTS aws_authid ON aws (AuthID);

CREATE TABLE IF NOT EXISTS users (
    UserID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    UserName text,
    UserLiveStatus bigint,
    UserRecType bigint,
    UserBlocked boolean NOT NULL DEFAULT FALSE,
    UserIsDelete boolean NOT NULL DEFAULT FALSE,
    AwID bigint,
    AuthID bigint,
    UserCreateKKPDate timestamp(0) without time zone,
    UserExpiresKKPDate timestamp(0) without time zone,
    UserCreateDate timestamp(0) without time zone,
    UserChangeDate timestamp(0) without time zone,
    UserLastSessionDate timestamp(0) without time zone
);
CREATE INDEX IF NOT EXISTS users_name ON users (UserName);
CREATE INDEX IF NOT EXISTS users_awid ON users (AwID);
CREATE INDEX IF NOT EXISTS users_authid ON users (AuthID);

CREATE TABLE IF NOT EXISTS admins (
    AdminID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    AdminName text,
    AdminLiveStatus bigint,
    AuthID bigint,
    AdminBlocked boolean DEFAULT FALSE,
    AdminMainSecret bytea,
    AdminPublicKey bytea,
    AdminPublicMainSecret bytea,
    AdminCreateDate timestamp(0) without time zone,
    AdminChangeDate timestamp(0) without time zone
);
CREATE INDEX IF NOT EXISTS admins_authid ON admins (AuthID);

CREATE TABLE IF NOT EXISTS main_keypair (
    KpID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    KpKKP bytea,
    KpPublicKey bytea
);

CREATE TABLE IF NOT EXISTS templates (
    TempID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    TempName text,
    TempType bigint,
    TempRecType bigint,
    TempSize bigint,
    TempFSType bigint,
    TempAlgID bigint,
    TempMountPoint text,
    TempDescription text,
    TempLiveStatus bigint,
    TempAccess bigint,
    TempFolder text,
    TempUUID uuid,
    TempPrepRequired boolean DEFAULT FALSE,
    TempIsDelete boolean NOT NULL DEFAULT FALSE,
    TempCreateDate timestamp(0) without time zone,
    TempChangeDate timestamp(0) without time zone
);

CREATE TABLE IF NOT EXISTS aws_templates (
    AwsTempID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    AwsTempAwID bigint,
    AwsTempTempID bigint
);
CREATE INDEX IF NOT EXISTS aws_templates_awid ON aws_templates (AwsTempAwID);

CREATE TABLE IF NOT EXISTS resources (
    ResID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    ResTemplateID bigint,
    ResAlgID bigint,
    ResUUID uuid,
    ResAccess bigint,
    ResFolder text,
    ResType bigint,
    ResSize bigint,
    ResFSType bigint,
    ResMountPoint text,
    ResDescription text,
    ResLiveStatus bigint,
    ResName text,
    ResInitStatus text,
    ResPrepRequired boolean DEFAULT FALSE,
    ResIsDelete boolean NOT NULL DEFAULT FALSE,
    ResCreateDate timestamp(0) without time zone,
    ResChangeDate timestamp(0) without time zone
);
CREATE INDEX IF NOT EXISTS resources_uuid ON resources (ResUUID);

CREATE TABLE IF NOT EXISTS resource_keys (
    ResKeyID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    ResID bigint,
    ResKeyCipherKey bytea,
    ResKeyCipherKeyKkp bytea,
    ResKeyExported bigint NOT NULL DEFAULT 0,
    ResCurrent boolean NOT NULL DEFAULT FALSE,
    ResKeyCreateDate timestamp(0) without time zone
);
CREATE INDEX IF NOT EXISTS resource_keys_resid ON resource_keys (ResID);

CREATE TABLE IF NOT EXISTS resource_journal (
    ResJID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    MsgID bigint,
    ResID bigint,
    ResJCreateDate timestamp(0) without time zone
);
CREATE INDEX IF NOT EXISTS resource_journal_resid ON resource_journal (ResID);

CREATE TABLE IF NOT EXISTS resource_pubkeys (
    ResPKeyID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    ResID bigint,
    AwID bigint,
    ResPKeyCipherKey bytea,
    ResPKeyCreateDate timestamp(0) without time zone
);
CREATE INDEX IF NOT EXISTS resource_pubkeys_awid ON resource_pubkeys (AwID, ResID);

CREATE TABLE IF NOT EXISTS aws_resources (
    AwsResID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    AwsResAwID bigint,
    AwsResResID bigint
);
CREATE INDEX IF NOT EXISTS aws_resources_awid ON aws_resources (AwsResAwID);
CREATE INDEX IF NOT EXISTS aws_resources_resid ON aws_resources (AwsResResID);

CREATE TABLE IF NOT EXISTS users_resources (
    UsersResID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    UsersResResID bigint,
    UsersResUserID bigint
);
CREATE INDEX IF NOT EXISTS users_resources_userid ON users_resources (UsersResUserID);
CREATE INDEX IF NOT EXISTS users_resources_resid ON users_resources (UsersResResID);

CREATE TABLE IF NOT EXISTS afs_resources (
    AfsResID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    AfsResResID bigint,
    AfsResAfsID bigint
);
CREATE INDEX IF NOT EXISTS afs_resources_resid ON afs_resources (AfsResResID);

CREATE TABLE IF NOT EXISTS aws_config (
    AwcID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    AwcPolicy text
);

-- The event journal that agents fill.
CREATE TABLE IF NOT EXISTS events (
    EventID bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    EventUUID uuid,
    -- The workstation that reported the event.
    EventAwID bigint,
    EventHostName text,
    EventUserName text,
    EventType bigint,
    EventCode bigint,
    EventResType bigint,
    EventResUUID uuid,
    EventMessage text,
    EventReaded boolean DEFAULT FALSE,
    EventState bigint,
    EventCreateDate timestamp(0) without time zone
);
-- Databases made before events recorded their workstation.
DO $$ BEGIN
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema()
                   AND table_name = 'events' AND column_name = 'eventawid') THEN
        ALTER TABLE events ADD COLUMN EventAwID bigint;
    END IF;
END $$;
CREATE INDEX IF NOT EXISTS events_uuid ON events (EventUUID);

-- Dictionaries (read only for the server).
CREATE TABLE IF NOT EXISTS dictionary_evtype (EvTypeID bigint PRIMARY KEY, EvName text NOT NULL);
CREATE TABLE IF NOT EXISTS dictionary_res (ResID bigint PRIMARY KEY, ResName text NOT NULL);
CREATE TABLE IF NOT EXISTS dictionary_alg (AlgID bigint PRIMARY KEY, AlgName text NOT NULL);
CREATE TABLE IF NOT EXISTS dictionary_fstype (FsTypeID bigint PRIMARY KEY, FsTypeName text NOT NULL);
CREATE TABLE IF NOT EXISTS dictionary_rectype (TypeID bigint PRIMARY KEY, TypeName text NOT NULL);
CREATE TABLE IF NOT EXISTS dictionary_status (StatusID bigint PRIMARY KEY, StatusName text NOT NULL);
CREATE TABLE IF NOT EXISTS dictionary_msg (MsgID bigint PRIMARY KEY, MsgMessage text NOT NULL);
CREATE TABLE IF NOT EXISTS dictionary_cmd (CmdID bigint PRIMARY KEY, CmdName text NOT NULL);

INSERT INTO dictionary_rectype (TypeID, TypeName) VALUES
    (1, 'user'), (2, 'admin'), (3, 'system') ON CONFLICT DO NOTHING;
INSERT INTO dictionary_status (StatusID, StatusName) VALUES
    (1, 'new'), (2, 'delete'), (3, 'active'), (4, 'execute'), (5, 'preparing'), (6, 'prepared') ON CONFLICT DO NOTHING;
INSERT INTO dictionary_res (ResID, ResName) VALUES (3, 'usbdisk') ON CONFLICT DO NOTHING;

-- The schema version; the server records its own version in CfgAppVersion on first start.
INSERT INTO config (CfgID, CfgDbVersion, CfgAppVersion) VALUES (1, '2.3.0', NULL) ON CONFLICT DO NOTHING;
