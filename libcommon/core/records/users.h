// Users and administrators: the console's user and admin records and the agent's user record.
#pragma once

#include <string>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/records/object_types.h"

namespace qx {

// The account a console's user and admin share, written after their type and id.
struct account_fields {
    property<std::string> user_name;
    property<std::string> create_date;
    property<std::string> change_date;
    property<std::string> last_session_date;
    property<long> live_status;
    property<bool> blocked;

    template <typename Archive>
    void serialize_account(Archive& ar) {
        ar.value("userName", user_name);
        ar.value("createDate", create_date);
        ar.value("changeDate", change_date);
        ar.value("lastSessionDate", last_session_date);
        ar.value("liveStatus", live_status);
        ar.value("isBlocked", blocked);
    }
};

// The dates of a user's key container, last in the console's user and in the agent's.
struct kkp_date_fields {
    property<std::string> expiresKKPDate;
    property<std::string> createKKPDate;

    template <typename Archive>
    void serialize_kkp_dates(Archive& ar) {
        ar.value("expiresKKPDate", expiresKKPDate);
        ar.value("createKKPDate", createKKPDate);
    }
};

namespace manager {

struct user : account_fields, kkp_date_fields {
    property<long> type{e_type_user};
    property<long long> id;
    property<long long> awId;
    property<long> rec_type;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("type", type);
        ar.value("id", id);
        serialize_account(ar);
        ar.value("awId", awId);
        ar.value("recType", rec_type);
        serialize_kkp_dates(ar);
    }
};

struct admin : account_fields {
    property<long> type{e_type_admin};
    property<long long> id;
    property<bytes> publicKey;
    property<bytes> secretKey;
    property<bytes> publicSecretKey;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("type", type);
        ar.value("id", id);
        serialize_account(ar);
        ar.value("publicKey", publicKey);
        ar.value("mainSecret", secretKey);
        ar.value("publicMainSecret", publicSecretKey);
    }
};

}  // namespace manager

namespace agent {

struct user : kkp_date_fields {
    property<std::string> userName;
    property<bytes> kkpId;
    property<bytes> kkp;
    property<bytes> kParam;
    property<bytes> kPublic;
    property<long> liveStatus;
    property<bool> blocked;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("userName", userName);
        ar.value("kkpId", kkpId);
        ar.value("kkp", kkp);
        ar.value("kParam", kParam);
        ar.value("kPublic", kPublic);
        ar.value("liveStatus", liveStatus);
        ar.value("isBlocked", blocked);
        serialize_kkp_dates(ar);
    }
};

}  // namespace agent

}  // namespace qx
