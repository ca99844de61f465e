// The record type tags of the console channel.
#pragma once

namespace qx {

// The record type tag that every console record presets in its type member.
enum object_types : long {
    e_type_user = 0,
    e_type_server_config = 1,
    e_type_template = 2,
    e_type_resource = 3,
    e_type_auth = 4,
    e_type_aw = 5,
    e_type_dictionary = 6,
    e_type_admin = 7,
    e_type_main_secret = 8,
    e_type_event = 9,
    e_type_res_journal = 10,
    e_type_access_list = 11,
    e_type_aws_resource = 12,
    e_type_aws_config = 13,
    e_type_resource_key = 14,
    e_type_fs_agent = 15,
    e_type_notify = 16,
};

}  // namespace qx
