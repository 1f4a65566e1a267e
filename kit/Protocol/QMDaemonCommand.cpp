/*
 * Defines the command's protocol coder, which the header declares by macro.
 */
#include "QMDaemonCommand.hpp"

QM_PROTOCOL_CODER_DEFINITION(QMDaemonCommand)
