// Workstations and file-system agent stations: the console's views of them, and the enrolment
// requests and diagnostics the agents send.
#pragma once

#include <string>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/records/object_types.h"

namespace qx {

namespace manager {

struct aw {
    property<long long> id;
    property<long> type{e_type_aw};
    property<std::string> hostname;
    property<std::string> ip;
    property<std::string> description;
    property<std::string> create_date;
    property<std::string> change_date;
    property<bool> blocked;
    property<long> live_status;
    property<long> rec_type;
    property<std::string> diag_status;
    property<std::string> diag_listing;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        ar.value("hostName", hostname);
        ar.value("ip", ip);
        ar.value("description", description);
        ar.value("createDate", create_date);
        ar.value("changeDate", change_date);
        ar.value("isBlocked", blocked);
        ar.value("liveStatus", live_status);
        ar.value("recType", rec_type);
        ar.value("diagStatus", diag_status);
        ar.value("diagListing", diag_listing);
    }
};

// A file-system agent's station; its type tag is never written.
struct afs {
    property<long> type{e_type_fs_agent};
    property<long long> id;
    property<std::string> hostName;
    property<long> liveStatus;
    property<std::string> ip;
    property<std::string> description;
    property<std::string> createDate;
    property<std::string> changeDate;
    property<std::string> dfield;
    property<long> donline;

    // Any member set, the preset type tag included.
    bool get_dirty() const {
        return type.get_dirty() || id.get_dirty() || hostName.get_dirty() || liveStatus.get_dirty() ||
               ip.get_dirty() || description.get_dirty() || createDate.get_dirty() || changeDate.get_dirty() ||
               dfield.get_dirty() || donline.get_dirty();
    }

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("hostName", hostName);
        ar.value("liveStatus", liveStatus);
        ar.value("ip", ip);
        ar.value("description", description);
        ar.value("createDate", createDate);
        ar.value("changeDate", changeDate);
        ar.value("dfield", dfield);
        ar.value("donline", donline);
    }
};

}  // namespace manager

namespace agent {

// An agent's enrolment request.
struct registration {
    property<std::string> domainName;
    property<std::string> ip;
    property<bytes> armKkpId;
    property<bytes> armKkp;
    property<bytes> armKParam;
    property<bytes> armPublicKey;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("domainName", domainName);
        ar.value("ip", ip);
        ar.value("armKkpId", armKkpId);
        ar.value("armKkp", armKkp);
        ar.value("armKParam", armKParam);
        ar.value("armPublicKey", armPublicKey);
    }
};

// A workstation's diagnostics report.
struct awdiag {
    property<std::string> status;
    property<std::string> listing;
    property<std::string> hostname;
    property<std::string> ip;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("diagStatus", status);
        ar.value("diagListing", listing);
        ar.value("hostName", hostname);
        ar.value("ip", ip);
    }
};

}  // namespace agent

namespace fsagent {

// A file-system agent's enrolment request: the same fields as an agent's.
struct registration : agent::registration {};

}  // namespace fsagent

}  // namespace qx
