/*
 * Builds the exception whose message joins runner, stage and problem; the base is made first, so
 * the message is built before both names move into the fields.
 */
#include "pipeline/runner_error.h"

#include <utility>

namespace tavik::pipeline {

RunnerError::RunnerError(std::string runner, std::string stage, const std::string& problem)
    : std::runtime_error(runner + " " + stage + ": " + problem), runner_(std::move(runner)), stage_(std::move(stage)) {}

}  // namespace tavik::pipeline
