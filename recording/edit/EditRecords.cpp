/*
 * Registers EditSpec with Qt's metatype system under its qualified name, for run-time lookup.
 */
#include "recording/edit/EditRecords.h"

namespace velmarinth::recording {

void registerEditSpecMetaType()
{
    qRegisterMetaType<EditSpec>("velmarinth::recording::EditSpec");
}

} // namespace velmarinth::recording
