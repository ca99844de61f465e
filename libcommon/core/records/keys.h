// Keys and who may use them: the console's workstation key container, main key pair, access
// list and resource-key copies, and the agent's access list and resource-key copies.
#pragma once

#include <string>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/records/object_types.h"
#include "libcommon/os/qxuuid.h"

namespace qx {

// A resource-key copy as both channels carry it, last in either record.
struct key_copy_fields {
    property<bytes> key_copy;
    property<bytes> container;
    property<bytes> meta;

    template <typename Archive>
    void serialize_key_copy(Archive& ar) {
        ar.value("keyCopy", key_copy);
        ar.value("containerBytes", container);
        ar.value("meta", meta);
    }
};

namespace manager {

// A workstation's key container; its type tag is never written.
struct auth {
    property<long> type{e_type_auth};
    property<long long> id;
    property<long long> awId;
    property<bytes> kkp;
    property<bytes> kkpid;
    property<bytes> kparam;
    property<bytes> key;
    property<bytes> kpublic;
    property<std::string> create_date;
    property<std::string> change_date;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("awId", awId);
        ar.value("authKKP", kkp);
        ar.value("authKKPId", kkpid);
        ar.value("authKParam", kparam);
        ar.value("authSymmKey", key);
        ar.value("authPublicKey", kpublic);
        ar.value("createDate", create_date);
        ar.value("changeDate", change_date);
    }
};

// The main key pair.
struct main_secret {
    property<long long> id;
    property<long> type{e_type_main_secret};
    property<bytes> kkp;
    property<bytes> publicKey;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        ar.value("authKKP", kkp);
        ar.value("publicKey", publicKey);
    }
};

// An access-list entry sent by a console.
struct access_list {
    property<long long> id;
    property<long> type{e_type_access_list};
    property<long long> resId;
    property<long long> awId;
    property<bytes> kkp;
    property<std::string> create_date;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        ar.value("resId", resId);
        ar.value("awId", awId);
        ar.value("authKKP", kkp);
        ar.value("createDate", create_date);
    }
};

// A crypto copy of a resource key for one user of one workstation.
struct resource_key : key_copy_fields {
    property<long long> id;
    property<long> type{e_type_resource_key};
    property<qx::uuid> uuid;
    property<long long> aw_id;
    property<long long> user_id;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        ar.value("uuid", uuid);
        ar.value("awId", aw_id);
        ar.value("userId", user_id);
        serialize_key_copy(ar);
    }
};

}  // namespace manager

namespace agent {

// A resource and the key container allowed to open it.
struct access_list {
    property<qx::uuid> uuid;
    property<bytes> kkp;
    property<long long> awId;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("uuid", uuid);
        ar.value("authKKP", kkp);
        ar.value("awId", awId);
    }
};

// A resource-key copy relayed to a workstation for one of its users.
struct resource_key : key_copy_fields {
    property<std::string> user_name;
    property<qx::uuid> uuid;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("userName", user_name);
        ar.value("uuid", uuid);
        serialize_key_copy(ar);
    }
};

}  // namespace agent

}  // namespace qx
