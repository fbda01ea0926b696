// Recognising a lost race between two writers of one row on MySQL or PostgreSQL.
#pragma once

#include <soci/soci.h>

namespace quillora::data {

// The engine's answer to two writers racing for one row: on MySQL a deadlock or lock wait
// timeout (with a cluster, Galera, the loser may even learn it only at commit); on PostgreSQL a
// serialization failure or a deadlock. Either way the other writer won and this transaction was
// rolled back.
bool LostWriteConflict(const soci::soci_error& e);

}  // namespace quillora::data
