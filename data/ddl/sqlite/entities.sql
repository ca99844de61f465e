-- Entity database of qxlsd, SQLite form. Run once on a new database (configuration key
-- "schemedb" of the section "database"). Every statement may run again without harm.
-- Flags are 0/1; time stamps are local-time texts "%Y-%m-%dT%H:%M:%S"; uuids are 16-byte blobs.

CREATE TABLE IF NOT EXISTS config (
    CfgID INTEGER PRIMARY KEY,
    CfgDbVersion TEXT NOT NULL,
    CfgAppVersion TEXT
);

CREATE TABLE IF NOT EXISTS auth (
    AuthID INTEGER PRIMARY KEY AUTOINCREMENT,
    AuthKKPId BLOB,
    AuthKKP BLOB,
    AuthKParam BLOB,
    AuthPublicKey BLOB,
    AuthSymmKey BLOB,
    AuthCreateDate TEXT,
    AuthChangeDate TEXT
);
CREATE INDEX IF NOT EXISTS auth_kkpid ON auth (AuthKKPId);

CREATE TABLE IF NOT EXISTS aws (
    AwID INTEGER PRIMARY KEY AUTOINCREMENT,
    AuthID INTEGER,
    AwName TEXT,
    AwLiveStatus INTEGER,
    AwRecType INTEGER,
    AwIP TEXT,
    AwBlocked BOOLEAN NOT NULL DEFAULT 0,
    AwIsDelete BOOLEAN NOT NULL DEFAULT 0,
    AwDiagStatus TEXT,
    AwDiagListing TEXT,
    AwDescription TEXT,
    AwAfs BOOLEAN NOT NULL DEFAULT 0,
    AwCreateDate TEXT,
    AwChangeDate TEXT
);
CREATE INDEX IF NOT EXISTS aws_authid ON aws (AuthID);

CREATE TABLE IF NOT EXISTS users (
    UserID INTEGER PRIMARY KEY AUTOINCREMENT,
    UserName TEXT,
    UserLiveStatus INTEGER,
    UserRecType INTEGER,
    UserBlocked BOOLEAN NOT NULL DEFAULT 0,
    UserIsDelete BOOLEAN NOT NULL DEFAULT 0,
    AwID INTEGER,
    AuthID INTEGER,
    UserCreateKKPDate TEXT,
    UserExpiresKKPDate TEXT,
    UserCreateDate TEXT,
    UserChangeDate TEXT,
    UserLastSessionDate TEXT
);
CREATE INDEX IF NOT EXISTS users_name ON users (UserName);
CREATE INDEX IF NOT EXISTS users_awid ON users (AwID);
CREATE INDEX IF NOT EXISTS users_authid ON users (AuthID);

CREATE TABLE IF NOT EXISTS admins (
    AdminID INTEGER PRIMARY KEY AUTOINCREMENT,
    AdminName TEXT,
    AdminLiveStatus INTEGER,
    AuthID INTEGER,
    AdminBlocked BOOLEAN DEFAULT 0,
    AdminMainSecret BLOB,
    AdminPublicKey BLOB,
    AdminPublicMainSecret BLOB,
    AdminCreateDate TEXT,
    AdminChangeDate TEXT
);
CREATE INDEX IF NOT EXISTS admins_authid ON admins (AuthID);

CREATE TABLE IF NOT EXISTS main_keypair (
    KpID INTEGER PRIMARY KEY AUTOINCREMENT,
    KpKKP BLOB,
    KpPublicKey BLOB
);

CREATE TABLE IF NOT EXISTS templates (
    TempID INTEGER PRIMARY KEY AUTOINCREMENT,
    TempName TEXT,
    TempType INTEGER,
    TempRecType INTEGER,
    TempSize INTEGER,
    TempFSType INTEGER,
    TempAlgID INTEGER,
    TempMountPoint TEXT,
    TempDescription TEXT,
    TempLiveStatus INTEGER,
    TempAccess INTEGER,
    TempFolder TEXT,
    TempUUID BLOB,
    TempPrepRequired BOOLEAN DEFAULT 0,
    TempIsDelete BOOLEAN NOT NULL DEFAULT 0,
    TempCreateDate TEXT,
    TempChangeDate TEXT
);

CREATE TABLE IF NOT EXISTS aws_templates (
    AwsTempID INTEGER PRIMARY KEY AUTOINCREMENT,
    AwsTempAwID INTEGER,
    AwsTempTempID INTEGER
);
CREATE INDEX IF NOT EXISTS aws_templates_awid ON aws_templates (AwsTempAwID);

CREATE TABLE IF NOT EXISTS resources (
    ResID INTEGER PRIMARY KEY AUTOINCREMENT,
    ResTemplateID INTEGER,
    ResAlgID INTEGER,
    ResUUID BLOB,
    ResAccess INTEGER,
    ResFolder TEXT,
    ResType INTEGER,
    ResSize INTEGER,
    ResFSType INTEGER,
    ResMountPoint TEXT,
    ResDescription TEXT,
    ResLiveStatus INTEGER,
    ResName TEXT,
    ResInitStatus TEXT,
    ResPrepRequired BOOLEAN DEFAULT 0,
    ResIsDelete BOOLEAN NOT NULL DEFAULT 0,
    ResCreateDate TEXT,
    ResChangeDate TEXT
);
CREATE INDEX IF NOT EXISTS resources_uuid ON resources (ResUUID);

CREATE TABLE IF NOT EXISTS resource_keys (
    ResKeyID INTEGER PRIMARY KEY AUTOINCREMENT,
    ResID INTEGER,
    ResKeyCipherKey BLOB,
    ResKeyCipherKeyKkp BLOB,
    ResKeyExported INTEGER NOT NULL DEFAULT 0,
    ResCurrent BOOLEAN NOT NULL DEFAULT 0,
    ResKeyCreateDate TEXT
);
CREATE INDEX IF NOT EXISTS resource_keys_resid ON resource_keys (ResID);

CREATE TABLE IF NOT EXISTS resource_journal (
    ResJID INTEGER PRIMARY KEY AUTOINCREMENT,
    MsgID INTEGER,
    ResID INTEGER,
    ResJCreateDate TEXT
);
CREATE INDEX IF NOT EXISTS resource_journal_resid ON resource_journal (ResID);

CREATE TABLE IF NOT EXISTS resource_pubkeys (
    ResPKeyID INTEGER PRIMARY KEY AUTOINCREMENT,
    ResID INTEGER,
    AwID INTEGER,
    ResPKeyCipherKey BLOB,
    ResPKeyCreateDate TEXT
);
CREATE INDEX IF NOT EXISTS resource_pubkeys_awid ON resource_pubkeys (AwID, ResID);

CREATE TABLE IF NOT EXISTS aws_resources (
    AwsResID INTEGER PRIMARY KEY AUTOINCREMENT,
    AwsResAwID INTEGER,
    AwsResResID INTEGER
);
CREATE INDEX IF NOT EXISTS aws_resources_awid ON aws_resources (AwsResAwID);
CREATE INDEX IF NOT EXISTS aws_resources_resid ON aws_resources (AwsResResID);

CREATE TABLE IF NOT EXISTS users_resources (
    UsersResID INTEGER PRIMARY KEY AUTOINCREMENT,
    UsersResResID INTEGER,
    UsersResUserID INTEGER
);
CREATE INDEX IF NOT EXISTS users_resources_userid ON users_resources (UsersResUserID);
CREATE INDEX IF NOT EXISTS users_resources_resid ON users_resources (UsersResResID);

CREATE TABLE IF NOT EXISTS afs_resources (
    AfsResID INTEGER PRIMARY KEY AUTOINCREMENT,
    AfsResResID INTEGER,
    AfsResAfsID INTEGER
);
CREATE INDEX IF NOT EXISTS afs_resources_resid ON afs_resources (AfsResResID);

CREATE TABLE IF NOT EXISTS aws_config (
    AwcID INTEGER PRIMARY KEY AUTOINCREMENT,
    AwcPolicy TEXT
);

-- The event journal that agents fill.
CREATE TABLE IF NOT EXISTS events (
    EventID INTEGER PRIMARY KEY AUTOINCREMENT,
    EventUUID BLOB,
    -- The workstation that reported the event.
    EventAwID INTEGER,
    EventHostName TEXT,
    EventUserName TEXT,
    EventType INTEGER,
    EventCode INTEGER,
    EventResType INTEGER,
    EventResUUID BLOB,
    EventMessage TEXT,
    EventReaded BOOLEAN DEFAULT 0,
    EventState INTEGER,
    EventCreateDate TEXT
);
CREATE INDEX IF NOT EXISTS events_uuid ON events (EventUUID);

-- Dictionaries (read only for the server).
CREATE TABLE IF NOT EXISTS dictionary_evtype (EvTypeID INTEGER PRIMARY KEY, EvName TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS dictionary_res (ResID INTEGER PRIMARY KEY, ResName TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS dictionary_alg (AlgID INTEGER PRIMARY KEY, AlgName TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS dictionary_fstype (FsTypeID INTEGER PRIMARY KEY, FsTypeName TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS dictionary_rectype (TypeID INTEGER PRIMARY KEY, TypeName TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS dictionary_status (StatusID INTEGER PRIMARY KEY, StatusName TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS dictionary_msg (MsgID INTEGER PRIMARY KEY, MsgMessage TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS dictionary_cmd (CmdID INTEGER PRIMARY KEY, CmdName TEXT NOT NULL);

INSERT OR IGNORE INTO dictionary_rectype (TypeID, TypeName) VALUES
    (1, 'user'), (2, 'admin'), (3, 'system');
INSERT OR IGNORE INTO dictionary_status (StatusID, StatusName) VALUES
    (1, 'new'), (2, 'delete'), (3, 'active'), (4, 'execute'), (5, 'preparing'), (6, 'prepared');
INSERT OR IGNORE INTO dictionary_res (ResID, ResName) VALUES (3, 'usbdisk');

-- The schema version; the server records its own version in CfgAppVersion on first start.
INSERT OR IGNORE INTO config (CfgID, CfgDbVersion, CfgAppVersion) VALUES (1, '2.3.0', NULL);
