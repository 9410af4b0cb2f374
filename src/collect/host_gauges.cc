#include "collect/host_gauges.h"

#include "core/exposition.h"

namespace k3::collect {

GaugeFamily::GaugeFamily(const std::string& name, const std::string& help, Kind kind)
    : registry_(std::make_shared<prometheus::Registry>()),
      family_(&prometheus::BuildGauge().Name("sys_host_" + name).Help(help).Register(*registry_)) {
  if (kind == kPlain) family_->Add({});
}

void GaugeFamily::Set(const prometheus::Labels& labels, double value) {
  family_->Add(labels).Set(value);
}

void GaugeFamily::Remove(const prometheus::Labels& labels) {
  if (family_->Has(labels)) family_->Remove(&family_->Add(labels));
}

void GaugeFamily::Expose() { Exposition().Add(registry_); }

namespace {

void ExposeFamilies(HostGaugeSet& g, GaugeExposure when) {
#define K3_EXPOSE_FAMILY(field, name, kind, exposure, help) \
  if (GaugeExposure::exposure == when) g.field.Expose();
  K3_HOST_GAUGE_FAMILIES(K3_EXPOSE_FAMILY)
#undef K3_EXPOSE_FAMILY
}

}  // namespace

void ExposeHostGauges(HostGaugeSet& gauges) { ExposeFamilies(gauges, GaugeExposure::kAtStart); }

void ExposeMemoryGauges(HostGaugeSet& gauges) {
  ExposeFamilies(gauges, GaugeExposure::kWithMemory);
}

}  // namespace k3::collect
