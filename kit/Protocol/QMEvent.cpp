/*
 * Gives QMEvent's protocol coder its definition in one source file.
 */
#include "QMEvent.hpp"

QM_PROTOCOL_CODER_DEFINITION(QMEvent)
