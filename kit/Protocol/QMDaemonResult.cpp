/*
 * Holds the coder definition that matches the header's QM_PROTOCOL_CODER line.
 */
#include "QMDaemonResult.hpp"

QM_PROTOCOL_CODER_DEFINITION(QMDaemonResult)
