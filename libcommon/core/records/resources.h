// Resource templates and protected resources as consoles, agents and file-system agents carry
// them, with the console's resource journal and resource-to-workstation list.
#pragma once

#include <string>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/records/object_types.h"
#include "libcommon/os/qxuuid.h"

namespace qx {

// A template as both channels carry it: the layout run (algId to mountPoint), then the placement
// run (access to preprequired); a console's template has its dates between the two.
struct template_fields {
    property<long long> alg_id;
    property<long> res_type;
    property<long> rec_type;
    property<long> live_status;
    property<long> fs_type;
    property<long> size;
    property<std::string> name;
    property<std::string> description;
    property<std::string> mount_point;
    property<long> access;
    property<std::string> folder;
    property<qx::uuid> uuid;
    property<bool> prep_required;

    template <typename Archive>
    void serialize_layout(Archive& ar) {
        ar.value("algId", alg_id);
        ar.value("resType", res_type);
        ar.value("recType", rec_type);
        ar.value("liveStatus", live_status);
        ar.value("fsType", fs_type);
        ar.value("size", size);
        ar.value("name", name);
        ar.value("description", description);
        ar.value("mountPoint", mount_point);
    }

    template <typename Archive>
    void serialize_placement(Archive& ar) {
        ar.value("access", access);
        ar.value("folder", folder);
        ar.value("uuid", uuid);
        ar.value("preprequired", prep_required);
    }
};

// A resource as an agent or a file-system agent holds it. The run from name to folder is shared;
// the uuid, cipher key and init status stand where each record puts them.
struct station_resource_fields {
    property<qx::uuid> uuid;
    property<std::string> name;
    property<std::string> description;
    property<long long> alg_id;
    property<long> res_type;
    property<long> live_status;
    property<long> fs_type;
    property<long> size;
    property<long> access;
    property<std::string> folder;
    property<bytes> cipher_key;
    property<std::string> init_status;

    template <typename Archive>
    void serialize_body(Archive& ar) {
        ar.value("name", name);
        ar.value("description", description);
        ar.value("algId", alg_id);
        ar.value("resType", res_type);
        ar.value("liveStatus", live_status);
        ar.value("fsType", fs_type);
        ar.value("size", size);
        ar.value("access", access);
        ar.value("folder", folder);
    }
};

namespace manager {

// A resource template.
struct pattern : template_fields {
    property<long long> id;
    property<long> type{e_type_template};
    property<std::string> create_date;
    property<std::string> change_date;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        serialize_layout(ar);
        ar.value("createDate", create_date);
        ar.value("changeDate", change_date);
        serialize_placement(ar);
    }
};

// A protected resource.
struct resource {
    property<long long> id;
    property<long long> template_id;
    property<long long> alg_id;
    property<long> type{e_type_resource};
    property<long> res_type;
    property<long> live_status;
    property<qx::uuid> uuid;
    property<long> fs_type;
    property<long> size;
    property<long long> user_id;
    property<std::string> name;
    property<std::string> description;
    property<std::string> mount_point;
    property<std::string> create_date;
    property<std::string> change_date;
    property<long> access;
    property<std::string> folder;
    property<std::string> init_status;
    property<bool> prep_required;
    property<long long> aw_id;
    property<bytes> cipher_key;
    // The resource's dynamic fields.
    property<std::string> dfield;
    property<long> exported;
    property<long long> afs_id;
    property<bytes> cipherKeyKkp;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("templateId", template_id);
        ar.value("algId", alg_id);
        ar.value("type", type);
        ar.value("resType", res_type);
        ar.value("liveStatus", live_status);
        ar.value("uuid", uuid);
        ar.value("fsType", fs_type);
        ar.value("size", size);
        ar.value("userId", user_id);
        ar.value("name", name);
        ar.value("description", description);
        ar.value("mountPoint", mount_point);
        ar.value("createDate", create_date);
        ar.value("changeDate", change_date);
        ar.value("access", access);
        ar.value("folder", folder);
        ar.value("initStatus", init_status);
        ar.value("preprequired", prep_required);
        ar.value("awId", aw_id);
        ar.value("cipherKey", cipher_key);
        ar.value("dfield", dfield);
        ar.value("exported", exported);
        ar.value("afsId", afs_id);
        ar.value("cipherKeyKkp", cipherKeyKkp);
    }
};

// The workstations that hold one resource.
struct aws_resources {
    property<long long> id;
    property<long> type{e_type_aws_resource};
    property<any_list> aws;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        ar.value("aws", aws);
    }
};

struct resource_journal {
    property<long long> id;
    property<long> type{e_type_res_journal};
    property<long long> msgId;
    property<std::string> uuid;
    property<std::string> create_date;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        ar.value("msgId", msgId);
        ar.value("uuid", uuid);
        ar.value("createDate", create_date);
    }
};

}  // namespace manager

namespace agent {

// A resource template as agents get it.
struct pattern : template_fields {
    property<long long> id;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        serialize_layout(ar);
        serialize_placement(ar);
    }
};

// A protected resource of one user.
struct user_resource : station_resource_fields {
    property<std::string> user_name;
    property<std::string> mount_point;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("uuid", uuid);
        ar.value("userName", user_name);
        ar.value("mountPoint", mount_point);
        serialize_body(ar);
        ar.value("cipherKey", cipher_key);
        ar.value("initStatus", init_status);
    }
};

// A protected resource of the workstation itself.
struct aws_resource : station_resource_fields {
    property<long long> template_id;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("uuid", uuid);
        serialize_body(ar);
        ar.value("cipherKey", cipher_key);
        ar.value("initStatus", init_status);
        ar.value("templateId", template_id);
    }
};

// New dynamic fields of one resource.
struct dynamic_resource {
    property<qx::uuid> uuid;
    property<std::string> dfield;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("uuid", uuid);
        ar.value("dfield", dfield);
    }
};

}  // namespace agent

namespace fsagent {

// A resource of a file-system agent.
struct afs_resource : station_resource_fields {
    property<long long> binding_revision;
    property<bytes> cipherKeyKkp;
    property<long long> template_id;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("bindingRevision", binding_revision);
        ar.value("uuid", uuid);
        serialize_body(ar);
        ar.value("cipherKey", cipher_key);
        ar.value("cipherKeyKkp", cipherKeyKkp);
        ar.value("initStatus", init_status);
        ar.value("templateId", template_id);
    }
};

}  // namespace fsagent

}  // namespace qx
