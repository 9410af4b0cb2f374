/*
 * Wraps each gauge family in a private registry, so setting values and showing them are separate
 * steps. The start-time exposure also stores the list, which the later memory exposure reads back.
 */
#include "collect/host_gauges.h"

namespace k3::collect {

GaugeFamily::GaugeFamily(const std::string& name, const std::string& help, Kind kind)
    : registry_(std::make_shared<prometheus::Registry>()),
      family_(&prometheus::BuildGauge().Name("sys_host_" + name).Help(help).Register(*registry_)) {
  // Adding the empty label set creates the single series at once, so it reads 0 before any Set().
  if (kind == kPlain) family_->Add({});
}

void GaugeFamily::Set(const prometheus::Labels& labels, double value) {
  family_->Add(labels).Set(value);
}

void GaugeFamily::Remove(const prometheus::Labels& labels) {
  // Add() returns the existing gauge for known labels, which yields the pointer Remove() needs;
  // without the Has() check it would create a series first.
  if (family_->Has(labels)) family_->Remove(&family_->Add(labels));
}

void GaugeFamily::Expose(ExpositionList& list) { list.Add(registry_); }

namespace {

void ExposeFamilies(HostGaugeSet& g, GaugeExposure when, ExpositionList& list) {
#define K3_EXPOSE_FAMILY(field, name, kind, exposure, help) \
  if (GaugeExposure::exposure == when) g.field.Expose(list);
  K3_HOST_GAUGE_FAMILIES(K3_EXPOSE_FAMILY)
#undef K3_EXPOSE_FAMILY
}

}  // namespace

void ExposeHostGauges(HostGaugeSet& gauges, ExpositionList& list) {
  gauges.exposition.store(&list);
  ExposeFamilies(gauges, GaugeExposure::kAtStart, list);
}

void ExposeMemoryGauges(HostGaugeSet& gauges) {
  if (ExpositionList* list = gauges.exposition.load()) {
    ExposeFamilies(gauges, GaugeExposure::kWithMemory, *list);
  }
}

}  // namespace k3::collect
