// Recognising a lost race between two writers of one row on MySQL.
#pragma once

#include <soci/soci.h>

namespace quillora::data {

// MySQL's answer to two writers racing for one row (deadlock or lock wait timeout): with a
// cluster (Galera) the loser may even learn it only at commit. Either way the other writer won.
bool LostWriteConflict(const soci::soci_error& e);

}  // namespace quillora::data
